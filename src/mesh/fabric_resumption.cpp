#include "mesh/fabric_resumption.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_text.h"

namespace zel::mesh {

namespace json = base::json;

std::string LoadFabricSessionTicket(const std::string& path, std::string_view address, std::string_view pin,
                                    const base::Time& now) {
  // Sessions resume from this file: one that anybody else could have
  // written or read is not ours. The checks are on the file read (a link
  // swapped in after the first look leads to a file that must pass them too).
  struct stat st {};
  if (address.empty() || pin.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  auto text = base::ReadFileLimited(path, kMaxFabricResumptionFileSize, &st);
  if (!text.ok() || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid()) return "";
  auto parsed = json::Parse(*text, {.keep_raw = false});
  if (!parsed.ok()) return "";
  auto field = [&](std::string_view key) -> std::string_view {
    const json::Value* v = parsed->Find(key);
    return v && v->kind() == json::Kind::kString ? std::string_view(v->Text()) : std::string_view();
  };
  auto expires = base::ParseRFC3339(field("expires_at"));
  auto ticket = base::HexDecode(field("ticket"));
  if (field("address") != address || field("peer_cert_sha256") != pin || !expires.ok() || !expires->After(now) ||
      !ticket.ok())
    return "";
  return std::string(ticket->begin(), ticket->end());
}

base::Error SaveFabricSessionTicket(const std::string& path, std::string_view address, std::string_view pin,
                                    const base::Time& expiresAt, std::string_view ticket) {
  // The record's keys in order, two spaces in, as every stored file.
  std::string text = "{\n  \"address\": ";
  base::json::AppendQuoted(text, address);
  text += ",\n  \"peer_cert_sha256\": ";
  base::json::AppendQuoted(text, pin);
  text += ",\n  \"expires_at\": ";
  base::json::AppendQuoted(text, expiresAt.UTC().FormatRFC3339Nano());
  text += ",\n  \"ticket\": ";
  base::json::AppendQuoted(text, base::HexEncode(ticket));
  text += "\n}\n";
  // A cache: a torn file after a power cut reads as no ticket, and a sync
  // would cost every run a disk flush.
  return base::WriteCacheFileAtomic(path, text, 0600);
}

}  // namespace zel::mesh
