var bypass = [".corp.example", ".lan"]
var numeric = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/

function inList(host) {
  for (var i = 0; i < bypass.length; i++)
    if (dnsDomainIs(host, bypass[i])) return true
  return false
}

function FindProxyForURL(url, host) {
  if (inList(host))
    if (shExpMatch(host, "app*")) return "PROXY app:1"
    else return "DIRECT"
  var m = host.match(numeric)
  switch (m ? m[1] : host.split(".").pop()) {
  case "10": return "DIRECT"
  case "org":
  default:
    var n = 0
    while (n < 3 && host.charAt(n) != ".") n++
    return "PROXY p" + n + ":" + host.replace(/\W/g, "-").substring(0, 8)
  }
}
--
http://www.example.org/a?b
--
www.example.org
