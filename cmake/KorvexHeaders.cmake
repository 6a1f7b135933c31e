# Headers of the library's inside: the platform layer, test doubles and helpers that no
# public header needs. Every other header is installed, in the source folders' layout.
# A pattern with a leading "!" makes what it matches public after all (the platform
# layer's exported classes); the last pattern that matches a header decides. The install
# (KorvexInstallHeaders.cmake) and the exports check (tests/exports/check_exports.sh)
# read this one list.
set(KORVEX_INTERNAL_HEADERS
  "platform/*" "!platform/UserInterface.h" "!platform/WindowSystem.h" "!platform/ConsoleInput.h"
  "Network/MockProxy.h" "Network/HTTPProcessor.h" "Network/PacInterpreter.h" "Network/PacError.h"
  "Network/PacRegExp.h" "Network/PacStack.h" "Network/PacSyntax.h" "Network/PacTokenizer.h" "Network/PacValue.h"
  "Network/ProxyTunnel.h" "Network/ProxyDiscovery.h" "Network/PublicSuffixList.h" "Network/HandlerCalls.h" "zip/ZipRecords.h" "streams/Reader.h" "xml/XMLNestingScanner.h"
  "model/IFCUserDataNodes.h" "model/ElementJson.h" "streams/ReplacingFileOutputStream.h" "ifc/StepPackedArguments.h"
  "crypto/AesCbc.h" "Addon/PluginPackageDetail.h" "Addon/PluginUpdateJournal.h" "Addon/PluginUpdateRemovals.h"
  "Addon/PluginManagerDetail.h" "Addon/PluginStartupStop.h" "LoggerCalls.h" "CarryBeside.h" "text/BuiltInTexts.h" "text/HexDigits.h")

# The headers the previous release installed at the top folder that now lie in a folder of
# their concept: an installation puts a small header at each old name that includes the new
# place, so that a host's "#include \"KXCrypt.h\"" still compiles (docs/installing.md).
# Each entry: old name=new path.
set(KORVEX_FORMER_HEADERS
  "Base64.h=crypto/Base64.h"
  "CDBAccess.h=documents/CDBAccess.h"
  "CProgressWindowBase.h=ui/CProgressWindowBase.h"
  "CProgressWindowCS.h=ui/CProgressWindowCS.h"
  "CountingOutputStream.h=streams/CountingOutputStream.h"
  "Crc32.h=crypto/Crc32.h"
  "EncodingFailures.h=text/EncodingFailures.h"
  "FileStreams.h=streams/FileStreams.h"
  "HMAC.h=crypto/HMAC.h"
  "HashStreams.h=crypto/HashStreams.h"
  "InputStream.h=streams/InputStream.h"
  "JsonUtils.h=json/JsonUtils.h"
  "KXCrypt.h=crypto/KXCrypt.h"
  "KXXMLUtils.h=xml/KXXMLUtils.h"
  "LauncherProtocol.h=Addon/LauncherProtocol.h"
  "LocalizationManager.h=text/LocalizationManager.h"
  "LocalizedStringCode.h=text/LocalizedStringCode.h"
  "MHash.h=crypto/MHash.h"
  "MKXProgressListener.h=ui/MKXProgressListener.h"
  "MTransformation.h=streams/MTransformation.h"
  "MZipAuthentizationCache.h=zip/MZipAuthentizationCache.h"
  "NativeInputWindow.h=ui/NativeInputWindow.h"
  "NativeProgressWindow.h=ui/NativeProgressWindow.h"
  "OutputStream.h=streams/OutputStream.h"
  "PNGImage.h=ui/PNGImage.h"
  "PartialInputStream.h=streams/PartialInputStream.h"
  "PluginError.h=Addon/PluginError.h"
  "RijndaelTransformation.h=crypto/RijndaelTransformation.h"
  "Sha.h=crypto/Sha.h"
  "StdInputStream.h=streams/StdInputStream.h"
  "StreamBuffers.h=streams/StreamBuffers.h"
  "Streams.h=streams/Streams.h"
  "StringStreams.h=streams/StringStreams.h"
  "StringUtils.h=text/StringUtils.h"
  "SuffixInputStream.h=streams/SuffixInputStream.h"
  "TLang.h=text/TLang.h"
  "TStringId.h=text/TStringId.h"
  "TZipFileEntryIterator.h=zip/TZipFileEntryIterator.h"
  "TransformationStreams.h=streams/TransformationStreams.h"
  "XMLMarkupKeeper.h=xml/XMLMarkupKeeper.h"
  "XMLNameMasker.h=xml/XMLNameMasker.h"
  "XMLPrinter.h=xml/XMLPrinter.h"
  "ZipCryptoTransformation.h=zip/ZipCryptoTransformation.h"
  "ZipExtraBlock.h=zip/ZipExtraBlock.h"
  "ZipFile.h=zip/ZipFile.h"
  "ZipFileMemberData.h=zip/ZipFileMemberData.h"
  "ZipFileMemberOutputStream.h=zip/ZipFileMemberOutputStream.h"
  "ZlibTransformation.h=streams/ZlibTransformation.h")
