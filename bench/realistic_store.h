#pragma once
// The store the benchmarks run against: a real SQLite file under a private
// temporary HOME, holding realistic_config().

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/store/store.h"
#include "realistic_config.h"

namespace velmora::config::bench {

namespace fs = std::filesystem;

using config::make_event;
using config::realistic_config;

// A store on a real file under a private temporary HOME, with the realistic
// configuration committed.
class BenchStore {
 public:
  BenchStore() {
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    ::setenv("HOME", dir_.c_str(), 1);
    store_ = open_store(dir_ / ".velmora" / "velmora.db").value();
    AppConfig config = realistic_config();
    if (!update_config(*store_, [&](AppConfig& c) { c = config; }).ok()) throw std::runtime_error("seed failed");
  }
  ~BenchStore() {
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ConfigStore& store() { return *store_; }
  std::shared_ptr<ConfigStore> handle() { return store_; }

 private:
  fs::path dir_;
  std::shared_ptr<ConfigStore> store_;
};

}  // namespace velmora::config::bench
