// The main program's entry: the toolkit runs the application object.
#include "app/NSHApp.h"
#include "ui/NMNotificationWindow.h"
#include "ui/NSHMain.h"
#include "ui/NSHSanitizerSuppressions.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // A program that started this one may have handed it a request to carry out once it stands.
    // The command line is read here, before the toolkit, which would stop at a word that is not
    // UTF-8 text with a modal box; a refused request is said on standard error.
    StartArguments start = readStartArguments(argc, argv, mainProgramTakesStartCode);
    for (const std::string& line : start.refusals)
        std::fprintf(stderr, "%s\n", line.c_str());
    setStartRequest(std::move(start.request));
    int toolkitCount = start.toolkitCount();
    wxApp::SetInstance(new NSHApp);
    int result = wxEntry(toolkitCount, start.toolkitWords.data());
    endWindowedProgram();
    return startFailureExitCode() != 0 ? startFailureExitCode() : result;
}
