// A small page in place of the web interface until its bundle is embedded: it
// takes the token from the address, calls get_snapshot through the bridge and
// shows the answer. Script and page are separate files, as the bridge's
// content security policy (default-src 'self') allows no inline script.

#include <zlib.h>

#include <string>
#include <vector>

#include "ui/embedded_assets.h"

namespace velmora::shell {
namespace {

// The stylesheet and script paths must match the names listed in embedded_assets, and kScript
// looks up the ids status and snapshot.
constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Velmora — Local model router</title>
<link rel="stylesheet" href="/placeholder.css">
</head>
<body>
<h1>Velmora</h1>
<p id="status">Starting local router…</p>
<pre id="snapshot"></pre>
<script src="/placeholder.js"></script>
</body>
</html>
)";

constexpr std::string_view kStyle = R"(body { font-family: system-ui, sans-serif; margin: 2rem; }
pre { white-space: pre-wrap; word-break: break-all; background: #f4f4f4; padding: 1rem; }
)";

// The token arrives in the address fragment, is kept in sessionStorage and is then removed from
// the address, so a reload in the same tab still finds it. The reply is read as one JSON value per
// line and the last one decides: an error member is thrown, otherwise its ok member is the result.
// A last line of {"ok":5} makes invoke give 5.
constexpr std::string_view kScript = R"((function () {
  const status = document.getElementById('status');
  const out = document.getElementById('snapshot');
  const fragment = new URLSearchParams(location.hash.slice(1));
  if (fragment.get('token')) {
    sessionStorage.setItem('velmora.token', fragment.get('token'));
    history.replaceState(null, '', location.pathname);
  }
  const token = sessionStorage.getItem('velmora.token');
  async function invoke(cmd, args) {
    const reply = await fetch('/__velmora/invoke', {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-velmora-token': token || '' },
      body: JSON.stringify({ cmd: cmd, args: args || {} }),
    });
    if (!reply.ok) throw new Error('The bridge refused the call (' + reply.status + ')');
    const lines = (await reply.text()).trim().split('\n').map(function (l) { return JSON.parse(l); });
    const last = lines[lines.length - 1];
    if ('error' in last) throw new Error(last.error);
    return last.ok;
  }
  invoke('get_snapshot').then(function (snapshot) {
    status.textContent = snapshot.proxy.running ? 'Proxy online' : 'Proxy stopped';
    out.textContent = JSON.stringify(snapshot, null, 2);
  }, function (error) {
    status.textContent = error.message;
  });
})();
)";

std::string gzip(std::string_view text) {
  z_stream z{};
  // Adding 16 to MAX_WBITS selects a gzip header and trailer instead of the zlib ones.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream and gives an upper limit for the compressed size, so
  // one deflate call with Z_FINISH has room to complete.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from that limit down to the bytes written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// The texts are compressed once, on the first call, and the statics live until the program ends,
// so the returned span stays valid. `assets` is built from the three strings and must come after
// them.
std::span<const EmbeddedAsset> embedded_assets() {
  static const std::string index = gzip(kIndex);
  static const std::string style = gzip(kStyle);
  static const std::string script = gzip(kScript);
  static const std::vector<EmbeddedAsset> assets = {
      {"index.html", "text/html; charset=utf-8", index},
      {"placeholder.css", "text/css; charset=utf-8", style},
      {"placeholder.js", "text/javascript; charset=utf-8", script},
  };
  return assets;
}

}  // namespace velmora::shell
