// Content of a framed box (a static box sizer). The windows' layouts count on the box keeping a
// margin of its own inside its frame, on its sides and at its bottom, as the toolkit's box does on
// the desktop these layouts were drawn for. The box here keeps none there, so a button or a label at
// the content's edge would touch the frame: the missing part of the margin is added around the content.
#pragma once

#include <wx/sizer.h>

// The margin a box keeps inside its frame on its sides and at its bottom.
constexpr int kBoxInnerMargin = 5;

// Adds the content to the box with the given proportion, flags and border, inside whatever part of
// the box's inner margin the box itself does not keep.
void addBoxContent(wxStaticBoxSizer* box, wxWindow* content, int proportion, int flags, int border);
