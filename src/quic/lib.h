// The QUIC and TLS libraries, opened on first use. A process that never dials
// or listens (usage text, option errors, installs) neither maps them nor runs
// their start-up code. Every function the module calls is listed here and
// reached through a pointer of the same name in namespace zel::quic:
// unqualified calls there find the pointer (ordinary lookup finds a variable,
// so argument-dependent lookup adds no global function), and the library
// headers' own macros, which expand to the *_versioned names, still apply.
// Not for use outside src/quic.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <string>
#include <vector>

#include "base/error.h"

// clang-format off
#define ZEL_QUIC_GNUTLS_FUNCTIONS(X)                 \
  X(gnutls_alpn_get_selected_protocol)               \
  X(gnutls_alpn_set_protocols)                       \
  X(gnutls_certificate_allocate_credentials)         \
  X(gnutls_certificate_free_credentials)             \
  X(gnutls_certificate_get_peers)                    \
  X(gnutls_certificate_set_x509_system_trust)        \
  X(gnutls_certificate_set_x509_trust_mem)           \
  X(gnutls_certificate_verification_status_print)    \
  X(gnutls_certificate_verify_peers3)                \
  X(gnutls_credentials_set)                          \
  X(gnutls_deinit)                                   \
  X(gnutls_handshake_set_hook_function)              \
  X(gnutls_init)                                     \
  X(gnutls_priority_set_direct)                      \
  X(gnutls_rnd)                                      \
  X(gnutls_server_name_set)                          \
  X(gnutls_session_get_data2)                        \
  X(gnutls_session_get_flags)                        \
  X(gnutls_session_get_ptr)                          \
  X(gnutls_session_set_data)                         \
  X(gnutls_session_set_ptr)                          \
  X(gnutls_session_set_verify_function)              \
  X(gnutls_strerror)

#define ZEL_QUIC_NGTCP2_FUNCTIONS(X)                             \
  X(ngtcp2_conn_client_new_versioned)                            \
  X(ngtcp2_conn_del)                                             \
  X(ngtcp2_conn_early_data_rejected)                             \
  X(ngtcp2_conn_extend_max_offset)                               \
  X(ngtcp2_conn_extend_max_stream_offset)                        \
  X(ngtcp2_conn_extend_max_streams_bidi)                         \
  X(ngtcp2_conn_get_connection_close_error)                      \
  X(ngtcp2_conn_get_expiry)                                      \
  X(ngtcp2_conn_get_path)                                        \
  X(ngtcp2_conn_get_remote_transport_params)                     \
  X(ngtcp2_conn_get_streams_bidi_left)                           \
  X(ngtcp2_conn_get_tls_alert)                                   \
  X(ngtcp2_conn_handle_expiry)                                   \
  X(ngtcp2_conn_is_in_closing_period)                            \
  X(ngtcp2_conn_is_in_draining_period)                           \
  X(ngtcp2_conn_open_bidi_stream)                                \
  X(ngtcp2_conn_read_pkt_versioned)                              \
  X(ngtcp2_conn_set_early_remote_transport_params_versioned)     \
  X(ngtcp2_conn_set_keep_alive_timeout)                          \
  X(ngtcp2_conn_set_tls_native_handle)                           \
  X(ngtcp2_conn_shutdown_stream_read)                            \
  X(ngtcp2_conn_update_pkt_tx_time)                              \
  X(ngtcp2_conn_write_connection_close_versioned)                \
  X(ngtcp2_conn_write_pkt_versioned)                             \
  X(ngtcp2_conn_writev_stream_versioned)                         \
  X(ngtcp2_connection_close_error_default)                       \
  X(ngtcp2_connection_close_error_set_application_error)         \
  X(ngtcp2_connection_close_error_set_transport_error)           \
  X(ngtcp2_connection_close_error_set_transport_error_liberr)    \
  X(ngtcp2_connection_close_error_set_transport_error_tls_alert) \
  X(ngtcp2_path_storage_zero)                                    \
  X(ngtcp2_settings_default_versioned)                           \
  X(ngtcp2_strerror)                                             \
  X(ngtcp2_transport_params_default_versioned)

#define ZEL_QUIC_NGTCP2_CRYPTO_FUNCTIONS(X)            \
  X(ngtcp2_crypto_client_initial_cb)                   \
  X(ngtcp2_crypto_decrypt_cb)                          \
  X(ngtcp2_crypto_delete_crypto_aead_ctx_cb)           \
  X(ngtcp2_crypto_delete_crypto_cipher_ctx_cb)         \
  X(ngtcp2_crypto_encrypt_cb)                          \
  X(ngtcp2_crypto_get_path_challenge_data_cb)          \
  X(ngtcp2_crypto_gnutls_configure_client_session)     \
  X(ngtcp2_crypto_hp_mask_cb)                          \
  X(ngtcp2_crypto_recv_crypto_data_cb)                 \
  X(ngtcp2_crypto_recv_retry_cb)                       \
  X(ngtcp2_crypto_update_key_cb)                       \
  X(ngtcp2_crypto_version_negotiation_cb)

// What only a server calls, resolved by LoadServerLibraries: an executable
// that never listens carries neither these names nor their loading.
#define ZEL_QUIC_GNUTLS_SERVER_FUNCTIONS(X)                      \
  X(gnutls_anti_replay_deinit)                                   \
  X(gnutls_anti_replay_enable)                                   \
  X(gnutls_anti_replay_init)                                     \
  X(gnutls_anti_replay_set_add_function)                         \
  X(gnutls_anti_replay_set_ptr)                                  \
  X(gnutls_certificate_set_x509_key_mem)                         \
  X(gnutls_memset)                                               \
  X(gnutls_record_set_max_early_data_size)                       \
  X(gnutls_session_ticket_enable_server)                         \
  X(gnutls_session_ticket_key_generate)

#define ZEL_QUIC_NGTCP2_SERVER_FUNCTIONS(X)                      \
  X(ngtcp2_accept)                                               \
  X(ngtcp2_conn_server_new_versioned)                            \
  X(ngtcp2_pkt_decode_version_cid)

#define ZEL_QUIC_NGTCP2_CRYPTO_SERVER_FUNCTIONS(X)               \
  X(ngtcp2_crypto_gnutls_configure_server_session)               \
  X(ngtcp2_crypto_recv_client_initial_cb)
// clang-format on

namespace zel::quic {

// decltype of an address is unevaluated: no reference to the library's symbol.
#define ZEL_QUIC_DECLARE(name) extern decltype(&::name) name;
ZEL_QUIC_GNUTLS_FUNCTIONS(ZEL_QUIC_DECLARE)
ZEL_QUIC_NGTCP2_FUNCTIONS(ZEL_QUIC_DECLARE)
ZEL_QUIC_NGTCP2_CRYPTO_FUNCTIONS(ZEL_QUIC_DECLARE)
ZEL_QUIC_GNUTLS_SERVER_FUNCTIONS(ZEL_QUIC_DECLARE)
ZEL_QUIC_NGTCP2_SERVER_FUNCTIONS(ZEL_QUIC_DECLARE)
ZEL_QUIC_NGTCP2_CRYPTO_SERVER_FUNCTIONS(ZEL_QUIC_DECLARE)
#undef ZEL_QUIC_DECLARE
// GnuTLS's deallocator is a variable holding a function; this is its value.
extern gnutls_free_function gnutls_free;

namespace internal {

// LibrarySymbols is one library, by soname, and the symbols taken from it.
struct LibrarySymbols {
  std::string Soname;
  std::vector<std::string> Symbols;
};

// Libraries is what the module loads: GnuTLS, ngtcp2 and its GnuTLS glue;
// ServerLibraries what a server needs of them besides.
std::vector<LibrarySymbols> Libraries();
std::vector<LibrarySymbols> ServerLibraries();

// LoadLibraries opens the libraries and resolves every pointer above, once
// per process; later calls return the first call's result. An error names
// the library and what was missing: "quic: load libgnutls.so.30: ...".
base::Error LoadLibraries();
// LoadServerLibraries loads the libraries and then the server's symbols the
// same way.
base::Error LoadServerLibraries();
// LoadLibraries(libs) opens and resolves the given list and keeps nothing
// of it: the same checks, for any list.
base::Error LoadLibraries(const std::vector<LibrarySymbols>& libs);

}  // namespace internal
}  // namespace zel::quic
