// Opening the QUIC and TLS libraries on first use.
#include "quic/lib.h"

#include <dlfcn.h>

#include <mutex>

#include "quic/conn.h"

namespace zel::quic {

#define ZEL_QUIC_DEFINE(name) decltype(&::name) name = nullptr;
ZEL_QUIC_GNUTLS_FUNCTIONS(ZEL_QUIC_DEFINE)
ZEL_QUIC_NGTCP2_FUNCTIONS(ZEL_QUIC_DEFINE)
ZEL_QUIC_NGTCP2_CRYPTO_FUNCTIONS(ZEL_QUIC_DEFINE)
ZEL_QUIC_GNUTLS_SERVER_FUNCTIONS(ZEL_QUIC_DEFINE)
ZEL_QUIC_NGTCP2_SERVER_FUNCTIONS(ZEL_QUIC_DEFINE)
ZEL_QUIC_NGTCP2_CRYPTO_SERVER_FUNCTIONS(ZEL_QUIC_DEFINE)
#undef ZEL_QUIC_DEFINE
gnutls_free_function gnutls_free = nullptr;

namespace internal {
namespace {

using base::Error;

// The names are kept as plain C strings and copied in one loop: a braced
// list of std::string would build each one in line, some kilobytes of code.
#define ZEL_QUIC_NAME(name) #name,
template <size_t N>
std::vector<std::string> Names(const char* const (&names)[N]) {
  return {names, names + N};
}
// The deallocator variable comes last: its address, not a function.
constexpr const char* kGnutls[] = {ZEL_QUIC_GNUTLS_FUNCTIONS(ZEL_QUIC_NAME) "gnutls_free"};
constexpr const char* kNgtcp2[] = {ZEL_QUIC_NGTCP2_FUNCTIONS(ZEL_QUIC_NAME)};
constexpr const char* kNgtcp2Crypto[] = {ZEL_QUIC_NGTCP2_CRYPTO_FUNCTIONS(ZEL_QUIC_NAME)};
constexpr const char* kGnutlsServer[] = {ZEL_QUIC_GNUTLS_SERVER_FUNCTIONS(ZEL_QUIC_NAME)};
constexpr const char* kNgtcp2Server[] = {ZEL_QUIC_NGTCP2_SERVER_FUNCTIONS(ZEL_QUIC_NAME)};
constexpr const char* kNgtcp2CryptoServer[] = {ZEL_QUIC_NGTCP2_CRYPTO_SERVER_FUNCTIONS(ZEL_QUIC_NAME)};
#undef ZEL_QUIC_NAME

// Resolve opens each library and looks up its symbols in order; on failure
// it closes what it opened.
Error Resolve(const std::vector<LibrarySymbols>& libs, std::vector<void*>* out, std::vector<void*>* handles) {
  auto fail = [&](const std::string& soname, const char* why) {
    for (void* h : *handles) dlclose(h);
    handles->clear();
    return Error::New("quic: load " + soname + ": " + (why ? why : "unknown error"));
  };
  for (const auto& lib : libs) {
    void* h = dlopen(lib.Soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return fail(lib.Soname, dlerror());
    handles->push_back(h);
    for (const auto& name : lib.Symbols) {
      dlerror();
      void* sym = dlsym(h, name.c_str());
      if (!sym) {
        const char* why = dlerror();
        std::string text = why ? why : "undefined symbol: " + name;
        return fail(lib.Soname, text.c_str());
      }
      out->push_back(sym);
    }
  }
  return {};
}

Error LoadOnce() {
  // The handles stay open for the process's life.
  std::vector<void*> syms, handles;
  if (Error err = Resolve(Libraries(), &syms, &handles); !err.ok()) return err;
  size_t i = 0;
#define ZEL_QUIC_ASSIGN(name) name = reinterpret_cast<decltype(name)>(syms[i++]);
  ZEL_QUIC_GNUTLS_FUNCTIONS(ZEL_QUIC_ASSIGN)
  gnutls_free = *static_cast<gnutls_free_function*>(syms[i++]);
  ZEL_QUIC_NGTCP2_FUNCTIONS(ZEL_QUIC_ASSIGN)
  ZEL_QUIC_NGTCP2_CRYPTO_FUNCTIONS(ZEL_QUIC_ASSIGN)
#undef ZEL_QUIC_ASSIGN
  return {};
}

Error LoadServerOnce() {
  if (Error err = LoadLibraries(); !err.ok()) return err;
  std::vector<void*> syms, handles;
  if (Error err = Resolve(ServerLibraries(), &syms, &handles); !err.ok()) return err;
  size_t i = 0;
#define ZEL_QUIC_ASSIGN(name) name = reinterpret_cast<decltype(name)>(syms[i++]);
  ZEL_QUIC_GNUTLS_SERVER_FUNCTIONS(ZEL_QUIC_ASSIGN)
  ZEL_QUIC_NGTCP2_SERVER_FUNCTIONS(ZEL_QUIC_ASSIGN)
  ZEL_QUIC_NGTCP2_CRYPTO_SERVER_FUNCTIONS(ZEL_QUIC_ASSIGN)
#undef ZEL_QUIC_ASSIGN
  return {};
}

}  // namespace

std::vector<LibrarySymbols> Libraries() {
  // The order matters to LoadOnce, which takes the symbols back in it.
  return {{ZEL_QUIC_GNUTLS_SONAME, Names(kGnutls)},
          {ZEL_QUIC_NGTCP2_SONAME, Names(kNgtcp2)},
          {ZEL_QUIC_NGTCP2_CRYPTO_SONAME, Names(kNgtcp2Crypto)}};
}

std::vector<LibrarySymbols> ServerLibraries() {
  return {{ZEL_QUIC_GNUTLS_SONAME, Names(kGnutlsServer)},
          {ZEL_QUIC_NGTCP2_SONAME, Names(kNgtcp2Server)},
          {ZEL_QUIC_NGTCP2_CRYPTO_SONAME, Names(kNgtcp2CryptoServer)}};
}

Error LoadServerLibraries() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] { result = LoadServerOnce(); });
  return result;
}

Error LoadLibraries() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] { result = LoadOnce(); });
  return result;
}

Error LoadLibraries(const std::vector<LibrarySymbols>& libs) {
  std::vector<void*> syms, handles;
  Error err = Resolve(libs, &syms, &handles);
  for (void* h : handles) dlclose(h);
  return err;
}

}  // namespace internal

base::Error OpenLibraries() { return internal::LoadLibraries(); }

}  // namespace zel::quic
