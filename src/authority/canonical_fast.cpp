// The fast canonicaliser behind CanonicalJSON. It parses into a flat list of
// nodes instead of a tree; the tests compare it with the tree reference.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "authority/canonical_internal.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/utf8.h"

namespace zel::authority {

namespace {

using base::DecodeUTF8;
using base::kReplacementChar;
using base::json::AppendEscaped;
using base::json::AppendFloat;
using base::json::AppendQuoted;
using base::json::AppendUTF8;
using base::json::EscapeStatus;
using base::json::kStopDecoded;
using base::json::kStopQuoted;
using base::json::kStopTable;
using base::json::ReadEscape;
using base::json::ToBinary64;

// FastCanonicalizer parses into a flat list of nodes in document order, with
// each string already in its output spelling (keys in their decoded bytes,
// for sorting) and each number already formatted, then writes the list back
// with every object's members sorted. Text that needs no change stays in the
// input and is copied once. Decoding and escaping are base's, as for the
// tree; the tests compare the two paths.

constexpr int kMaxDepth = base::json::ParseOptions{}.max_depth;

enum class NodeKind : uint8_t { kNull, kTrue, kFalse, kText, kKey, kArray, kObject };

struct Node {
  NodeKind kind;
  bool in_arena;  // text is in arena_, else in the input
  uint32_t off;   // text offset; for a container, the index past its subtree
  uint32_t len;   // text length
};

struct Member {
  std::string_view key;
  uint32_t value;  // node index; increases with input order
};

class FastCanonicalizer {
 public:
  // Scratch holds the working buffers between calls on one thread. Every
  // signature check canonicalises, and growing these afresh each time made
  // the allocator hand pages back to the kernel and fault them in again,
  // which cost more than the parsing itself.
  struct Scratch {
    std::vector<Node> nodes;
    std::string arena;
    std::vector<Member> members;

    void Clear() {
      nodes.clear();
      arena.clear();
      members.clear();
    }
    // What a very large document left behind is given back rather than held
    // for the life of the thread.
    void Trim() {
      constexpr size_t kKeepBytes = size_t{2} << 20;
      if (nodes.capacity() * sizeof(Node) + arena.capacity() + members.capacity() * sizeof(Member) > kKeepBytes) {
        *this = Scratch{};
      }
    }
  };

  FastCanonicalizer(std::string_view s, Scratch& scratch)
      : s_(s), nodes_(scratch.nodes), arena_(scratch.arena), members_(scratch.members) {}

  bool Run(std::string& out) {
    nodes_.reserve(s_.size() / 6 + 4);
    SkipWS();
    if (!ParseValue(0)) return false;
    SkipWS();
    if (pos_ != s_.size()) return false;
    out.clear();
    out.reserve(s_.size());
    Write(0, out);
    return true;
  }

 private:
  void SkipWS() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  void PushText(NodeKind kind, bool in_arena, size_t off, size_t len) {
    nodes_.push_back({kind, in_arena, static_cast<uint32_t>(off), static_cast<uint32_t>(len)});
  }

  bool ParseValue(int depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        return ParseObject(depth + 1);
      case '[':
        return ParseArray(depth + 1);
      case '"':
        return ParseString<true>();
      case 't':
        return Literal("true", NodeKind::kTrue);
      case 'f':
        return Literal("false", NodeKind::kFalse);
      case 'n':
        return Literal("null", NodeKind::kNull);
      default:
        return ParseNumber();
    }
  }

  bool Literal(std::string_view word, NodeKind kind) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    PushText(kind, false, 0, 0);
    return true;
  }

  bool ParseNumber() {
    const size_t start = pos_;
    const size_t n = s_.size();
    auto digit = [&] { return pos_ < n && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return false;
    const size_t int_start = pos_;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool integer = true;
    if (pos_ < n && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    // Up to 15 digits an integer is exact and already in shortest form.
    if (integer && pos_ - int_start <= 15) {
      PushText(NodeKind::kText, false, start, pos_ - start);
      return true;
    }
    double d = 0;
    if (!ToBinary64(s_.substr(start, pos_ - start), &d)) return false;
    const size_t at = arena_.size();
    AppendFloat(arena_, d);
    PushText(NodeKind::kText, true, at, arena_.size() - at);
    return true;
  }

  // ParseString reads the string at pos_: a value (kValue) in its escaped
  // output spelling with quotes, a key in its decoded bytes. Either stays a
  // view of the input when it needs no change.
  template <bool kValue>
  bool ParseString() {
    constexpr uint8_t kStop = kValue ? kStopQuoted : kStopDecoded;
    const size_t n = s_.size();
    const size_t start = ++pos_;
    const size_t at = arena_.size();
    bool copied = false;
    size_t run = start;
    auto flush = [&] {
      if (!copied) {
        copied = true;
        if (kValue) arena_ += '"';
      }
      arena_.append(s_.data() + run, pos_ - run);
    };
    while (true) {
      while (pos_ < n && !(kStopTable[static_cast<unsigned char>(s_[pos_])] & kStop)) ++pos_;
      if (pos_ >= n) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        flush();
        uint32_t cp = 0;
        if (ReadEscape(s_, pos_, cp) != EscapeStatus::kOk) return false;
        if (kValue) {
          AppendEscaped(arena_, cp);
        } else {
          AppendUTF8(arena_, cp);
        }
        run = pos_;
        continue;
      }
      if (c < 0x80) {  // < > & in a value
        flush();
        AppendEscaped(arena_, c);
        run = ++pos_;
        continue;
      }
      size_t width;
      bool ok;
      uint32_t cp = DecodeUTF8(s_, pos_, width, ok);
      if (ok && (!kValue || (cp != 0x2028 && cp != 0x2029))) {
        pos_ += width;
        continue;
      }
      flush();
      if (ok) {
        arena_ += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        AppendUTF8(arena_, kReplacementChar);
      }
      pos_ += width;
      run = pos_;
    }
    const NodeKind kind = kValue ? NodeKind::kText : NodeKind::kKey;
    if (!copied) {
      if (kValue) {
        PushText(kind, false, start - 1, pos_ + 1 - (start - 1));
      } else {
        PushText(kind, false, start, pos_ - start);
      }
    } else {
      flush();
      if (kValue) arena_ += '"';
      PushText(kind, true, at, arena_.size() - at);
    }
    ++pos_;  // closing quote
    return true;
  }

  bool ParseArray(int depth) {
    if (depth > kMaxDepth) return false;
    const size_t self = nodes_.size();
    PushText(NodeKind::kArray, false, 0, 0);
    ++pos_;
    SkipWS();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      nodes_[self].off = static_cast<uint32_t>(nodes_.size());
      return true;
    }
    while (true) {
      SkipWS();
      if (!ParseValue(depth)) return false;
      SkipWS();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != ']') return false;
      ++pos_;
      nodes_[self].off = static_cast<uint32_t>(nodes_.size());
      return true;
    }
  }

  bool ParseObject(int depth) {
    if (depth > kMaxDepth) return false;
    const size_t self = nodes_.size();
    PushText(NodeKind::kObject, false, 0, 0);
    ++pos_;
    SkipWS();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      nodes_[self].off = static_cast<uint32_t>(nodes_.size());
      return true;
    }
    while (true) {
      SkipWS();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      if (!ParseString<false>()) return false;
      SkipWS();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      SkipWS();
      if (!ParseValue(depth)) return false;
      SkipWS();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != '}') return false;
      ++pos_;
      nodes_[self].off = static_cast<uint32_t>(nodes_.size());
      return true;
    }
  }

  std::string_view Text(const Node& node) const {
    return node.in_arena ? std::string_view(arena_).substr(node.off, node.len) : s_.substr(node.off, node.len);
  }

  uint32_t Next(uint32_t i) const {
    const Node& node = nodes_[i];
    return (node.kind == NodeKind::kArray || node.kind == NodeKind::kObject) ? node.off : i + 1;
  }

  // Write recurses once per nesting level, which parsing bounded.
  void Write(uint32_t i, std::string& out) {
    const Node& node = nodes_[i];
    switch (node.kind) {
      case NodeKind::kNull:
        out += "null";
        return;
      case NodeKind::kTrue:
        out += "true";
        return;
      case NodeKind::kFalse:
        out += "false";
        return;
      case NodeKind::kText:
        out.append(Text(node));
        return;
      case NodeKind::kKey:
        return;  // written by its object
      case NodeKind::kArray: {
        out += '[';
        const uint32_t end = node.off;
        for (uint32_t c = i + 1; c < end; c = Next(c)) {
          if (c != i + 1) out += ',';
          Write(c, out);
        }
        out += ']';
        return;
      }
      case NodeKind::kObject:
        WriteObject(i, out);
        return;
    }
  }

  void WriteObject(uint32_t i, std::string& out) {
    // Members of every open object share one stack; nested objects push
    // above this one's and pop before returning.
    const size_t base = members_.size();
    const uint32_t end = nodes_[i].off;
    for (uint32_t c = i + 1; c < end; c = Next(c + 1)) members_.push_back({Text(nodes_[c]), c + 1});
    const size_t top = members_.size();
    auto first = members_.begin() + static_cast<ptrdiff_t>(base);
    auto last = members_.begin() + static_cast<ptrdiff_t>(top);
    bool increasing = true;  // the usual case for signed records: nothing to sort
    for (size_t k = base + 1; k < top && increasing; ++k) increasing = members_[k - 1].key < members_[k].key;
    // Ties keep input order, so the last of equal keys comes last.
    if (!increasing) {
      std::sort(first, last, [](const Member& a, const Member& b) {
        int cmp = a.key.compare(b.key);
        return cmp < 0 || (cmp == 0 && a.value < b.value);
      });
    }
    out += '{';
    bool written = false;
    for (size_t k = base; k < top; ++k) {
      const Member m = members_[k];
      if (k + 1 < top && members_[k + 1].key == m.key) continue;  // a later duplicate wins
      if (written) out += ',';
      written = true;
      AppendQuoted(out, m.key);
      out += ':';
      Write(m.value, out);
    }
    out += '}';
    members_.resize(base);
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Node>& nodes_;
  std::string& arena_;
  std::vector<Member>& members_;
};

}  // namespace

bool CanonicalJSONFast(std::string_view raw, std::string& out) {
  // Offsets are 32-bit and escaping can grow a string sixfold.
  if (raw.empty() || raw.size() > (size_t{1} << 29)) return false;
  thread_local FastCanonicalizer::Scratch scratch;
  scratch.Clear();
  const bool ok = FastCanonicalizer(raw, scratch).Run(out);
  scratch.Trim();
  return ok;
}

}  // namespace zel::authority
