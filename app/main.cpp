// The main program's entry: the toolkit runs the application object.
#include "app/NSHApp.h"
#include "ui/NSHSanitizerSuppressions.h"

int main(int argc, char** argv)
{
    wxApp::SetInstance(new NSHApp);
    int result = wxEntry(argc, argv);
    return startFailureExitCode() != 0 ? startFailureExitCode() : result;
}
