// Lookup and decoding of the embedded pictures, the naming rule, icons and fonts.
#include "ui/NSHResources.h"

#include <wx/icon.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sysopt.h>

const NSHResourceEntry* findResource(const wxString& name, const wxString& type, const NSHResourceEntry* table,
                                     size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (name.IsSameAs(table[i].name, false) && type.IsSameAs(table[i].type, false))
            return &table[i];
    return nullptr;
}

bool hasResource(const wxString& name, const wxString& type)
{
    return findResource(name, type, kEmbeddedResources, kEmbeddedResourceCount) != nullptr;
}

namespace {

wxImage decode(const NSHResourceEntry* entry)
{
    if (entry == nullptr || entry->data == nullptr || entry->size == 0)
        return wxImage();
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
        wxImage::AddHandler(new wxPNGHandler);
    // A picture the decoders cannot read is an empty image, not a message for the user.
    wxLogNull quiet;
    wxMemoryInputStream stream(entry->data, entry->size);
    wxImage image;
    if (!image.LoadFile(stream, wxBITMAP_TYPE_ANY))
        return wxImage();
    return image;
}

} // namespace

wxImage loadPngResource(const wxString& name, const wxString& type, const NSHResourceEntry* table, size_t count)
{
    return decode(findResource(name, type, table, count));
}

wxImage loadPngResource(const wxString& name, const wxString& type)
{
    return loadPngResource(name, type, kEmbeddedResources, kEmbeddedResourceCount);
}

wxString devicePictureName(int productId, const wxString& model)
{
    if (productId != -1) {
        const wxString name = wxString::Format("PID%x", static_cast<unsigned>(productId)).Upper();
        return hasResource(name, "PNG") ? name : wxString("unknownDevice");
    }
    if (!model.empty() && hasResource(model, "PNG"))
        return model;
    const wxString firstWord = model.BeforeFirst(' ');
    if (!firstWord.empty() && hasResource(firstWord, "PNG"))
        return firstWord;
    return "unknownDevice";
}

wxImage devicePicture(int productId, const wxString& model)
{
    wxImage image = loadPngResource(devicePictureName(productId, model), "PNG");
    if (image.IsOk())
        image.Rescale(48, 48, wxIMAGE_QUALITY_NORMAL);
    return image;
}

wxIconBundle programIcons(const wxString& name)
{
    wxIconBundle bundle;
    for (size_t i = 0; i < kEmbeddedResourceCount; ++i) {
        const NSHResourceEntry& entry = kEmbeddedResources[i];
        if (!name.IsSameAs(entry.name, false) || !wxString("ICON").IsSameAs(entry.type, false))
            continue;
        const wxImage image = decode(&entry);
        if (!image.IsOk())
            continue;
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(image));
        bundle.AddIcon(icon);
    }
    return bundle;
}

bool deviceShowsReflection(int productId)
{
    return productId != 0x103F && productId != 0x1040 && productId != 0x1041 && productId != 0x1057;
}

wxFont defaultFont10()
{
    return wxFont(10, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, wxEmptyString,
                  wxFONTENCODING_DEFAULT);
}

wxFont boldFont10()
{
    return wxFont(10, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false, wxEmptyString,
                  wxFONTENCODING_DEFAULT);
}

wxFont boldFont11()
{
    return wxFont(11, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false, wxEmptyString,
                  wxFONTENCODING_DEFAULT);
}

void setNoClipChildrenOption()
{
    wxSystemOptions::SetOption("msw.window.no-clip-children", 1);
}
