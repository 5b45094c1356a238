// The status program's entry: the toolkit runs the application object.
#include "ui/NSHSanitizerSuppressions.h"
#include "statusitem/NSHMainStatusItem.h"

int main(int argc, char** argv)
{
    wxApp::SetInstance(new NSHMainStatusItem);
    return wxEntry(argc, argv);
}
