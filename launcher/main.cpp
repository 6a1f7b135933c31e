// Cradlerun: runs one plug-in library, feeding it the requests of its standard input
// (or of its command line, or of a file) and writing framed answers to its standard
// output.

#include "Launcher.h"

int main(int argc, char** argv)
{
    return Launcher::Run(argc, argv);
}
