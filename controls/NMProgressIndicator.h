// The busy spinner: one picture turned in twelve steps about its centre, one step every 83 ms,
// on a small panel that its owner places, shows, starts and stops. New indicators are hidden and
// still; the step survives stopping and hiding.
#pragma once

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/timer.h>

class NMProgressIndicator : public wxPanel {
public:
    NMProgressIndicator(wxWindow* parent, const wxBitmap& picture, const wxPoint& position);
    ~NMProgressIndicator() override;

    void start();
    void stop();
    void showRunning(bool run);

    int getStep() const { return m_step; }
    bool isRunning() const { return m_timer.IsRunning(); }
    // The picture as the next paint draws it: the stored image turned for the current step, and
    // the offset of its top-left corner.
    wxImage turnedImage(wxPoint* offset) const;

    static constexpr int kPeriodMs = 83;
    static constexpr int kSteps = 12;

    void onTimer(wxTimerEvent& event);

private:
    void onPaint(wxPaintEvent& event);
    void onEraseBackground(wxEraseEvent& event);

    int m_step = 0;
    wxTimer m_timer;
    wxImage m_image;

    wxDECLARE_EVENT_TABLE();
};
