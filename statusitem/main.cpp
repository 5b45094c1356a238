// The status program's entry: the toolkit runs the application object.
#include "ui/NSHSanitizerSuppressions.h"
#include "statusitem/NSHMainStatusItem.h"

int main(int argc, char** argv)
{
    wxApp::SetInstance(new NSHMainStatusItem);
    int result = wxEntry(argc, argv);
    return startFailureExitCode() != 0 ? startFailureExitCode() : result;
}
