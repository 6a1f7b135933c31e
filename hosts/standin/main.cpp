// The stand-in host: loads the common library the way a host's add-on module does.
#include "Exceptions.h"
#include "TFormatPackage.h"

#include <iostream>

int main()
{
    std::cout << StringUtils::FormatString("Korvex stand-in host: {0} loaded.", "Korvex_Common") << std::endl;
    return 0;
}
