// NMProgressIndicator: the timer's steps and the turned picture.
#include "controls/NMProgressIndicator.h"

#include <wx/dcclient.h>

wxBEGIN_EVENT_TABLE(NMProgressIndicator, wxPanel)
    EVT_TIMER(0, NMProgressIndicator::onTimer)
    EVT_PAINT(NMProgressIndicator::onPaint)
    EVT_ERASE_BACKGROUND(NMProgressIndicator::onEraseBackground)
wxEND_EVENT_TABLE()

NMProgressIndicator::NMProgressIndicator(wxWindow* parent, const wxBitmap& picture, const wxPoint& position)
    : wxPanel(parent, wxID_ANY, position, picture.IsOk() ? picture.GetSize() : wxSize(0, 0),
              wxCLIP_CHILDREN | wxTRANSPARENT_WINDOW, "panel")
{
    m_timer.SetOwner(this, 0);
    if (picture.IsOk())
        m_image = picture.ConvertToImage();
    m_step = 0;
    // The indicator is always as large as its picture: a sizer may not squeeze it.
    SetMinSize(picture.IsOk() ? picture.GetSize() : wxSize(0, 0));
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Move(position);
    Hide();
}

NMProgressIndicator::~NMProgressIndicator()
{
    m_timer.Stop();
}

void NMProgressIndicator::start()
{
    m_timer.Start(kPeriodMs, wxTIMER_CONTINUOUS);
}

void NMProgressIndicator::stop()
{
    m_timer.Stop();
}

void NMProgressIndicator::showRunning(bool run)
{
    if (run)
        start();
    else
        stop();
    Show();
}

void NMProgressIndicator::onTimer(wxTimerEvent&)
{
    Refresh();
    m_step = (m_step + 1) % kSteps;
}

wxImage NMProgressIndicator::turnedImage(wxPoint* offset) const
{
    if (!m_image.IsOk())
        return wxImage();
    const double angle = -6.28 * m_step / kSteps;
    const wxPoint centre(m_image.GetWidth() / 2, m_image.GetHeight() / 2);
    return m_image.Rotate(angle, centre, true, offset);
}

void NMProgressIndicator::onPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    wxPoint offset;
    const wxImage turned = turnedImage(&offset);
    if (turned.IsOk())
        dc.DrawBitmap(wxBitmap(turned), offset.x, offset.y, true);
}

void NMProgressIndicator::onEraseBackground(wxEraseEvent& event)
{
    // The owner's background shows through: nothing is cleared.
    if (wxDC* dc = event.GetDC()) {
        dc->SetBackground(*wxTRANSPARENT_BRUSH);
        dc->SetBackgroundMode(wxTRANSPARENT);
    }
}
