// The web interface, compiled into the program: each file of the built page, gzip-compressed.
// Generated at build time by velmora_embed_ui (cmake/embed_ui.cmake).
#pragma once

#include <span>
#include <string_view>

namespace velmora::shell {

struct EmbeddedAsset {
  std::string_view path;          // URL path, e.g. "/index.html", "/assets/app.js"
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
  std::string_view gzip_bytes;    // the file as a gzip stream (serve with content-encoding: gzip)
};

// Every asset of the page, sorted by path; static storage, valid for the life of the program.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace velmora::shell
