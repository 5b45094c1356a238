// diskmgmt.msc: the system's disk-management console on the simulated machine. A window with the
// disks and their partitions above and the logical drives below; "--list" writes the same as text
// to standard output instead.
#include "platform/shell/tools/DiskConsole.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <cstdio>
#include <cstring>

namespace t = nsh::tools;

namespace {

// The program's strings are UTF-8. A plain conversion from std::string would use the current
// locale and could garble labels that are not ASCII.
wxString utf8(const std::string& text)
{
    return wxString::FromUTF8(text);
}

// The constructor builds the two lists once, and fill reloads their rows at the start and on each
// press of Refresh. The controls are created with new and never deleted here, because wxWidgets
// destroys child windows with their parent.
class DiskConsoleFrame final : public wxFrame {
public:
    DiskConsoleFrame() : wxFrame(nullptr, wxID_ANY, "Disk Management", wxDefaultPosition, wxSize(760, 480))
    {
        auto* panel = new wxPanel(this);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        m_disks = new wxListView(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
        // The order of these names fixes the column numbers that fill writes to, so a column added
        // or moved here needs the same change there.
        for (const char* column : {"Disk", "Partition", "Kind", "File system", "Letter", "Label", "Size"})
            m_disks->AppendColumn(column);
        m_volumes = new wxListView(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
        for (const char* column : {"Volume", "Type", "File system", "Label", "Capacity", "Free space"})
            m_volumes->AppendColumn(column);
        auto* refresh = new wxButton(panel, wxID_REFRESH, "Refresh");
        // Capturing this is sound because the button is a descendant of the frame and is destroyed
        // with it.
        refresh->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { fill(); });
        sizer->Add(new wxStaticText(panel, wxID_ANY, "Disks"), 0, wxLEFT | wxTOP, 8);
        sizer->Add(m_disks, 1, wxEXPAND | wxALL, 8);
        sizer->Add(new wxStaticText(panel, wxID_ANY, "Volumes"), 0, wxLEFT, 8);
        sizer->Add(m_volumes, 1, wxEXPAND | wxALL, 8);
        sizer->Add(refresh, 0, wxALIGN_RIGHT | wxALL, 8);
        panel->SetSizer(sizer);
        // Comes last because fill uses both lists.
        fill();
    }

private:
    // Clears the lists before reading, so a failed read leaves them empty beside the error message
    // instead of showing stale rows.
    void fill()
    {
        t::ConsoleView view;
        std::string error;
        m_disks->DeleteAllItems();
        m_volumes->DeleteAllItems();
        if (!t::readConsoleView(view, error)) {
            wxMessageBox(utf8(error), "Disk Management", wxOK | wxICON_ERROR, this);
            return;
        }
        for (const auto& disk : view.disks) {
            long row = m_disks->InsertItem(m_disks->GetItemCount(), wxString::Format("Disk %u", disk.number));
            m_disks->SetItem(row, 2, utf8(disk.style) + (disk.system ? " (system)" : ""));
            m_disks->SetItem(row, 6, utf8(t::sizeText(disk.length)));
            for (const auto& part : disk.partitions) {
                // Partitions follow their disk's row with an empty first cell, which shows the
                // grouping in a flat list. The variable row now points at the partition, so the
                // disk's own cells must be written before this loop.
                row = m_disks->InsertItem(m_disks->GetItemCount(), "");
                m_disks->SetItem(row, 1, wxString::Format("%u", part.number));
                m_disks->SetItem(row, 2, utf8(part.kind));
                // A partition without a recognized file system shows RAW, while one without a
                // letter gets a blank cell rather than a lone colon.
                m_disks->SetItem(row, 3, part.fileSystem.empty() ? wxString("RAW") : utf8(part.fileSystem));
                m_disks->SetItem(row, 4, part.letter.empty() ? wxString() : utf8(part.letter) + ":");
                m_disks->SetItem(row, 5, utf8(part.label));
                m_disks->SetItem(row, 6, utf8(t::sizeText(part.length)));
            }
        }
        for (const auto& volume : view.volumes) {
            long row = m_volumes->InsertItem(m_volumes->GetItemCount(), utf8(volume.root));
            m_volumes->SetItem(row, 1, utf8(volume.type));
            // A volume that is not mounted keeps just its root and type, and its other cells stay
            // blank.
            if (!volume.mounted)
                continue;
            m_volumes->SetItem(row, 2, utf8(volume.fileSystem));
            m_volumes->SetItem(row, 3, utf8(volume.label));
            m_volumes->SetItem(row, 4, utf8(t::sizeText(volume.totalBytes)));
            m_volumes->SetItem(row, 5, utf8(t::sizeText(volume.freeBytes)));
        }
        // Runs after the rows are in place, so the widths can follow the new contents on each
        // refresh.
        for (int column = 0; column < m_disks->GetColumnCount(); ++column)
            m_disks->SetColumnWidth(column, wxLIST_AUTOSIZE_USEHEADER);
        for (int column = 0; column < m_volumes->GetColumnCount(); ++column)
            m_volumes->SetColumnWidth(column, wxLIST_AUTOSIZE_USEHEADER);
    }

    wxListView* m_disks;
    wxListView* m_volumes;
};

class DiskConsoleApp final : public wxApp {
public:
    // The frame needs no stored pointer, as a wxWidgets top-level window destroys itself when
    // closed. Returning true lets the event loop start.
    bool OnInit() override
    {
        (new DiskConsoleFrame)->Show();
        return true;
    }
};

} // namespace

// The variant without a main is needed because this program defines its own; it still registers
// the class that wxEntry creates.
wxIMPLEMENT_APP_NO_MAIN(DiskConsoleApp);

int main(int argc, char** argv)
{
    // Handled before wxEntry, so the listing works without a display. Other arguments go on to
    // wxWidgets.
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        t::ConsoleView view;
        std::string error;
        if (!t::readConsoleView(view, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const std::string listing = t::consoleListing(view);
        // Written by length and without a format string, so a percent sign in a label is printed
        // as it is.
        std::fwrite(listing.data(), 1, listing.size(), stdout);
        return 0;
    }
    return wxEntry(argc, argv);
}
