# Headers of the library's inside: the platform layer, test doubles and helpers that no
# public header needs. Every other header is installed, in the source folders' layout.
# A pattern with a leading "!" makes what it matches public after all (the platform
# layer's exported classes); the last pattern that matches a header decides. The install
# (KorvexInstallHeaders.cmake) and the exports check (tests/exports/check_exports.sh)
# read this one list.
set(KORVEX_INTERNAL_HEADERS
  "platform/*" "!platform/UserInterface.h" "!platform/WindowSystem.h"
  "Network/MockProxy.h" "Network/HTTPProcessor.h" "Network/PacInterpreter.h"
  "Network/ProxyTunnel.h" "Network/ProxyDiscovery.h" "Network/PublicSuffixList.h" "zip/ZipRecords.h" "streams/Reader.h" "xml/XMLNestingScanner.h"
  "model/IFCUserDataNodes.h" "model/ElementJson.h" "streams/ReplacingFileOutputStream.h" "ifc/StepPackedArguments.h"
  "crypto/AesCbc.h" "Addon/PluginPackageDetail.h" "Addon/PluginUpdateJournal.h" "Addon/PluginUpdateRemovals.h"
  "Addon/PluginManagerDetail.h" "Addon/PluginStartupStop.h")
