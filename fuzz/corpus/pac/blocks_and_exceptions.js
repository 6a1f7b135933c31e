const corp = ".corp.example"
let fallback = "PROXY p:1"

function label(host) {
  return host.match(/^(\w+)\./)[1]
}

function FindProxyForURL(url, host) {
  const picks = []
  for (let i = 0; i < 3; i++) picks.push(function () { return i })
  let first
  try {
    first = label(host)
  } catch (e) {
    if (!(e instanceof TypeError)) throw e
    alert("no label in " + host)
    first = ""
  } finally {
    first = first.toLowerCase()
  }
  switch (first) {
  case "app": let p = "PROXY app:" + picks[2](); return p
  case "": throw new Error("plain " + host)
  default:
    try { if (dnsDomainIs(host, corp)) throw "DIRECT" } catch { return "DIRECT" }
    return fallback
  }
}
--
http://app.corp.example/a
--
app.corp.example
