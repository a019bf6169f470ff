// The embedded web interface: each asset gzip-compressed as built, sent as it
// is to a client that takes gzip and inflated for any other.

#include <zlib.h>

#include "shell/bridge_routes.h"

namespace velmora::shell {
namespace {

std::string gunzip(std::string_view bytes) {
  std::string out;
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; a failed set-up
  // gives an empty string.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  char buffer[16384];
  int rc = Z_OK;
  // Each round reuses the 16 KiB buffer. The loop ends at Z_STREAM_END or on an error, including
  // Z_BUF_ERROR when the input stops short, and what was inflated until then is returned.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

bool accepts_gzip(const http::Headers& headers) {
  const std::string* value = http::find_header(headers, "accept-encoding");
  return value != nullptr && value->find("gzip") != std::string::npos;
}

}  // namespace

gateway::Reply answer_asset(std::span<const EmbeddedAsset> assets, const gateway::SessionRequest& request,
                            std::string_view path) {
  if (request.method != "GET" && request.method != "HEAD") return closing_reply(405, "GET, POST");
  // "/" becomes "index.html" and "/app.js" becomes "app.js". The path must not be empty, since
  // substr(1) would throw.
  std::string_view wanted = path == "/" ? std::string_view("index.html") : path.substr(1);
  const EmbeddedAsset* found = nullptr;
  for (const EmbeddedAsset& asset : assets) {
    std::string_view name = asset.path;
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // No break: of two assets with the same name the later one is served.
    if (name == wanted) found = &asset;
  }
  gateway::Reply reply;
  reply.body_read = true;
  if (found == nullptr) {
    reply.response.status = 404;
    return reply;
  }
  // The vary header tells caches to keep the gzip and the plain form of one path apart.
  reply.response.headers = {{"content-type", std::string(found->content_type)},
                            {"content-security-policy", "default-src 'self'"},
                            {"x-content-type-options", "nosniff"},
                            {"cache-control", "no-cache"},
                            {"vary", "accept-encoding"}};
  const bool gzip = accepts_gzip(request.headers);
  if (gzip) reply.response.headers.push_back({"content-encoding", "gzip"});
  // Placed after the headers, so HEAD gets those a GET would, without inflating the asset.
  if (request.method == "HEAD") return reply;
  reply.response.body = gateway::buffer_body(gzip ? std::string(found->gzip_bytes) : gunzip(found->gzip_bytes));
  return reply;
}

}  // namespace velmora::shell
