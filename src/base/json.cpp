/*
 * Implements a JSON value tree, a recursive-descent parser, writers for compact and indented
 * output, and typed field readers. A Value holds its kind, a bool, and a text string (the contents
 * of a string, the literal of a number, or raw JSON). Arrays and objects also hold Children,
 * allocated on the heap; numbers stay as text until a reader converts them. With keep_raw, Parser
 * copies the input into a shared string so that each Value can return its own source bytes.
 * ObjectReader reads named fields into C++ variables, skips missing or null fields, and keeps only
 * the first error.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/utf8.h"

namespace zel::base::json {

// Allocated lazily, so scalar values carry no vectors. An object keeps its members in source
// order, duplicates included.
struct Value::Children {
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

Value::Value() = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

// Makes a deep copy: the children are cloned, while source_ is shared, so a copy still points at
// the same raw text.
Value::Value(const Value& other)
    : kind_(other.kind_),
      bool_(other.bool_),
      raw_offset_(other.raw_offset_),
      raw_length_(other.raw_length_),
      text_(other.text_),
      source_(other.source_),
      children_(other.children_ ? std::make_unique<Children>(*other.children_) : nullptr) {}

Value& Value::operator=(const Value& other) {
  // Builds a full copy first and then moves it in.
  if (this != &other) *this = Value(other);
  return *this;
}

const std::vector<Value>& Value::Items() const {
  // A value with no children returns a static empty list, so calling Items on a scalar gives an
  // empty range, not an error.
  static const std::vector<Value> kNone;
  return children_ ? children_->items : kNone;
}

const std::vector<std::pair<std::string, Value>>& Value::Members() const {
  static const std::vector<std::pair<std::string, Value>> kNone;
  return children_ ? children_->members : kNone;
}

// Creates the Children on first use. The parser and Set/Push all go through here.
Value::Children& Value::MutableChildren() {
  if (!children_) children_ = std::make_unique<Children>();
  return *children_;
}

std::vector<Value>& Value::MutableItems() { return MutableChildren().items; }
std::vector<std::pair<std::string, Value>>& Value::MutableMembers() { return MutableChildren().members; }

std::string_view Value::RawText() const {
  // A value from a parse without keep_raw, or one built in code, has no source and gives an empty
  // view.
  if (!source_) return {};
  return std::string_view(*source_).substr(raw_offset_, raw_length_);
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}
// Numbers are stored as their decimal text, so writing one just copies the literal.
Value Value::Int(int64_t n) { return NumberText(std::to_string(n)); }
Value Value::Float(double d) { return NumberText(FormatFloat(d)); }
Value Value::NumberText(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}
// Raw holds JSON text that Write re-tokenises instead of quoting.
Value Value::Raw(std::string json_text) {
  Value v;
  v.kind_ = Kind::kRaw;
  v.text_ = std::move(json_text);
  return v;
}
Value Value::Array() {
  Value v;
  v.kind_ = Kind::kArray;
  return v;
}
Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

Value Value::StringArray(const std::vector<std::string>& items) {
  Value v = Array();
  for (const std::string& s : items) v.Push(String(s));
  return v;
}

// A timestamp is stored as an RFC 3339 string with nanoseconds, so it writes as an ordinary
// string.
Value Value::Timestamp(const base::Time& t) { return String(t.FormatRFC3339Nano()); }

const Value* Value::Find(std::string_view key) const {
  const auto& members = Members();
  // Searches from the end, so with duplicate keys the last one wins: {"a":1,"a":2} finds 2. The
  // search is linear in the number of members.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value& Value::Set(std::string key, Value v) {
  // Appends without looking for an existing key. Find still returns the newest value, but Encode
  // writes both.
  MutableMembers().emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::Push(Value v) {
  MutableItems().push_back(std::move(v));
  return *this;
}

std::string KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kRaw:
      return "raw";
  }
  // Reached only by a value outside the enum.
  return "value";
}

// ---------------------------------------------------------------- parsing

namespace {

// Quotes one byte for error messages: printable ASCII appears as itself, with quote characters
// escaped, and any other byte appears as \xNN, so a tab gives '\x09'.
std::string DescribeChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u == '\'') return "'\\''";
  if (u == '"') return "'\"'";
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

}  // namespace

class Parser {
 public:
  Parser(std::string_view s, ParseOptions o) : s_(s), opts_(o) {}

  Result<Value> Run() {
    if (opts_.keep_raw) {
      // Offsets into the shared copy are 32-bit.
      if (s_.size() > std::numeric_limits<uint32_t>::max()) return Error::New("json: document too large");
      source_ = std::make_shared<const std::string>(s_);
      // s_ is pointed at the shared copy, so the offsets recorded while parsing index into
      // source_, which outlives the caller's text.
      s_ = *source_;
    }
    SkipWS();
    Value v;
    if (Error e = ParseValue(v, 0)) return e;
    SkipWS();
    // Anything but whitespace after the top-level value fails, as in "1 2".
    if (pos_ != s_.size()) return Invalid("after top-level value");
    return v;
  }

 private:
  void SkipWS() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  Error Invalid(std::string_view context) {
    // Running past the end is reported as truncated input, not as a bad character.
    if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
    return Error::New("invalid character " + DescribeChar(s_[pos_]) + " " + std::string(context));
  }

  Error ParseValue(Value& v, int depth) {
    if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
    // start, together with pos_ after the parse, gives each value's raw span, containers included.
    // Callers skip whitespace first, so leading whitespace is never part of the span.
    size_t start = pos_;
    Error err;
    switch (s_[pos_]) {
      case '{':
        // Depth grows only for containers, and ParseArray and ParseObject do the depth check.
        err = ParseObject(v, depth + 1);
        break;
      case '[':
        err = ParseArray(v, depth + 1);
        break;
      case '"':
        v.kind_ = Kind::kString;
        err = ParseString(v.text_);
        break;
      case 't':
        err = Literal("true", v, Kind::kBool, true);
        break;
      case 'f':
        err = Literal("false", v, Kind::kBool, false);
        break;
      case 'n':
        err = Literal("null", v, Kind::kNull, false);
        break;
      default:
        // Only '-' or a digit starts a number, so '+' or '.' falls through to the error.
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) {
          err = ParseNumber(v);
        } else {
          err = Invalid("looking for beginning of value");
        }
    }
    if (err) return err;
    if (source_) {
      v.source_ = source_;
      v.raw_offset_ = static_cast<uint32_t>(start);
      v.raw_length_ = static_cast<uint32_t>(pos_ - start);
    }
    return {};
  }

  // Matches word byte by byte. "tru" at the end of input reports end of input, while "trux" gives
  // "invalid character 'x' in literal true (expecting 'e')".
  Error Literal(std::string_view word, Value& v, Kind k, bool b) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (s_[pos_] != word[i])
        return Invalid(std::string("in literal ") + std::string(word) + " (expecting " + DescribeChar(word[i]) + ")");
      ++pos_;
    }
    v.kind_ = k;
    v.bool_ = b;
    return {};
  }

  Error ParseNumber(Value& v) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    // Follows the JSON number grammar. A leading 0 cannot be followed by more digits, so "01"
    // stops after the 0 and Run then fails on the 1. A fraction or an exponent needs at least one
    // digit.
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return Invalid("in numeric literal");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Invalid("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return Invalid("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    v.kind_ = Kind::kNumber;
    // The literal is stored without conversion, and range or integer checks happen in the readers.
    // For example, 1.5 parses here but fails in ObjectReader::Int64.
    v.text_.assign(s_.substr(start, pos_ - start));
    return {};
  }

  Error ParseString(std::string& out) {
    ++pos_;             // opening quote
    size_t run = pos_;  // start of the bytes not yet copied to out
    while (true) {
      while (pos_ < s_.size() && !(kStopTable[static_cast<unsigned char>(s_[pos_])] & kStopDecoded)) ++pos_;
      // Bytes that kStopTable does not flag are skipped in bulk and later copied as one run from
      // run to pos_. A flagged byte is handled below.
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.substr(run, pos_ - run));
        ++pos_;
        return {};
      }
      // Raw control bytes below 0x20 are refused inside a string.
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        // The pending run is flushed before the escape's code point is appended, which keeps the
        // output in order.
        out.append(s_.substr(run, pos_ - run));
        uint32_t cp = 0;
        // ReadEscape moves pos_ past the escape and gives one code point, which is appended as
        // UTF-8.
        switch (ReadEscape(s_, pos_, cp)) {
          case EscapeStatus::kOk:
            break;
          case EscapeStatus::kEnd:
            return Error::New("unexpected end of JSON input");
          case EscapeStatus::kBadEscape:
            return Invalid("in string escape code");
          case EscapeStatus::kBadHex:
            return Invalid("in \\u hexadecimal character escape");
        }
        AppendUTF8(out, cp);
        run = pos_;
        continue;
      }
      size_t width;
      bool ok;
      const uint32_t cp = DecodeUTF8(s_, pos_, width, ok);
      // A valid sequence stays in the run and is copied as it is. An invalid one flushes the run,
      // appends the code point that DecodeUTF8 returned, and restarts the run after its width
      // bytes.
      if (!ok) {
        out.append(s_.substr(run, pos_ - run));
        AppendUTF8(out, cp);
        run = pos_ + width;
      }
      pos_ += width;
    }
  }

  Error ParseArray(Value& v, int depth) {
    // max_depth bounds nesting, so deep input returns an error instead of recursing further. With
    // max_depth 1, "[[]]" fails at the inner array, which is at depth 2.
    if (depth > opts_.max_depth) return Error::New("exceeded max depth");
    v.kind_ = Kind::kArray;
    auto& items = v.MutableItems();
    ++pos_;
    SkipWS();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      SkipWS();
      // The element is created first and parsed in place. On an error, the partly built tree is
      // dropped along with the Result.
      Value& item = items.emplace_back();
      if (Error err = ParseValue(item, depth)) return err;
      SkipWS();
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        // A trailing comma, as in "[1,]", fails on the next pass, which expects a value where the
        // ']' is.
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        // Trims the capacity left over from emplace_back growth.
        items.shrink_to_fit();
        return {};
      }
      return Invalid("after array element");
    }
  }

  Error ParseObject(Value& v, int depth) {
    if (depth > opts_.max_depth) return Error::New("exceeded max depth");
    v.kind_ = Kind::kObject;
    auto& members = v.MutableMembers();
    ++pos_;
    SkipWS();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      SkipWS();
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (s_[pos_] != '"') return Invalid("looking for beginning of object key string");
      // Key and value are parsed in place into the new member, and duplicate keys are all kept.
      auto& [key, item] = members.emplace_back();
      if (Error err = ParseString(key)) return err;
      SkipWS();
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (s_[pos_] != ':') return Invalid("after object key");
      ++pos_;
      SkipWS();
      if (Error err = ParseValue(item, depth)) return err;
      SkipWS();
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        members.shrink_to_fit();
        return {};
      }
      return Invalid("after object key:value pair");
    }
  }

  std::string_view s_;
  ParseOptions opts_;
  // Non-null only with keep_raw, and its presence is what makes ParseValue record raw spans.
  std::shared_ptr<const std::string> source_;
  size_t pos_ = 0;
};

Result<Value> Parse(std::string_view text, ParseOptions opts) { return Parser(text, opts).Run(); }

// ---------------------------------------------------------------- writing

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string FormatFloat(double d) {
  std::string out;
  AppendFloat(out, d);
  return out;
}

namespace {

// A negative indent means compact output with no newlines. level counts nesting, so indent 2 at
// level 3 gives six spaces.
void Newline(std::string& out, int indent, int level) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<size_t>(indent * level), ' ');
}

// WriteRawTokens copies JSON text token by token, re-spacing it like the
// writer would; string tokens are otherwise copied byte for byte.
// With escape_html, <, >, & and U+2028/U+2029 inside strings are written as
// \u escapes, as the writer does for every string it writes itself.
void WriteRawTokens(std::string& out, std::string_view s, int indent, int level, bool escape_html) {
  // Set for {} and [], so they skip the level change and the newlines and stay on one line.
  bool empty_container = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Whitespace between tokens is dropped, and Newline regenerates the layout.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += (s[j] == '\\') ? 2 : 1;
      std::string_view token = s.substr(i, j + 1 - i);
      if (!escape_html) {
        out.append(token);
      } else {
        for (size_t k = 0; k < token.size(); ++k) {
          char t = token[k];
          if (t == '<' || t == '>' || t == '&') {
            out += t == '<' ? "\\u003c" : t == '>' ? "\\u003e" : "\\u0026";
          } else if (t == '\xE2' && k + 2 < token.size() && token[k + 1] == '\x80' &&
                     (token[k + 2] == '\xA8' || token[k + 2] == '\xA9')) {
            // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9, and all three bytes are
            // replaced by one escape.
            out += token[k + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            k += 2;
          } else {
            out += t;
          }
        }
      }
      i = j;
      empty_container = false;
      continue;
    }
    if (c == '{' || c == '[') {
      out += c;
      size_t j = i + 1;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) {
        empty_container = true;
        continue;
      }
      ++level;
      Newline(out, indent, level);
      continue;
    }
    if (c == '}' || c == ']') {
      if (!empty_container) {
        --level;
        Newline(out, indent, level);
      }
      empty_container = false;
      out += c;
      continue;
    }
    if (c == ',') {
      out += c;
      Newline(out, indent, level);
      continue;
    }
    if (c == ':') {
      out += c;
      if (indent >= 0) out += ' ';
      continue;
    }
    // Numbers, true, false and null are copied one character at a time.
    out += c;
  }
}

void Write(std::string& out, const Value& v, int indent, int level) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kNumber:
      out += v.Text();
      return;
    case Kind::kString:
      AppendQuoted(out, v.Text());
      return;
    case Kind::kRaw:
      // An empty Raw writes null, so the output stays valid JSON.
      if (v.Text().empty()) {
        out += "null";
      } else {
        // Raw text is re-spaced to the surrounding indent and level, and its strings are always
        // HTML-escaped, like the strings the writer makes itself.
        WriteRawTokens(out, v.Text(), indent, level, true);
      }
      return;
    case Kind::kArray:
      if (v.Items().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.Items().size(); ++i) {
        if (i) out += ',';
        // Each element goes on its own line one level deeper, and the closing bracket goes back to
        // level. EncodeIndent of [1,2] gives "[\n  1,\n  2\n]".
        Newline(out, indent, level + 1);
        Write(out, v.Items()[i], indent, level + 1);
      }
      Newline(out, indent, level);
      out += ']';
      return;
    case Kind::kObject:
      if (v.Members().empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < v.Members().size(); ++i) {
        if (i) out += ',';
        Newline(out, indent, level + 1);
        AppendQuoted(out, v.Members()[i].first);
        // Indented output puts a space after the colon, and compact output puts none.
        out += indent >= 0 ? ": " : ":";
        Write(out, v.Members()[i].second, indent, level + 1);
      }
      Newline(out, indent, level);
      out += '}';
      return;
  }
}

}  // namespace

std::string Encode(const Value& v) {
  std::string out;
  // An indent of -1 gives compact output, and EncodeIndent below uses two spaces per level.
  Write(out, v, -1, 0);
  return out;
}

std::string EncodeIndent(const Value& v) {
  std::string out;
  Write(out, v, 2, 0);
  return out;
}

Result<std::string> Compact(std::string_view text) {
  // Parsing first means WriteRawTokens only ever sees well-formed JSON. The parse tree is
  // discarded, and escape_html is false, so string bytes pass through unchanged.
  auto parsed = Parse(text, {.keep_raw = false});
  if (!parsed.ok()) return parsed.error();
  std::string out;
  WriteRawTokens(out, text, -1, 0, false);
  return out;
}

// ---------------------------------------------------------------- records

namespace {
Error cannotUnmarshal(std::string_view what, std::string_view target) {
  std::string text = "json: cannot unmarshal ";
  text += what;
  text += " into ";
  text += target;
  return Error::New(std::move(text));
}
}  // namespace

Error FieldTypeError(std::string_view key, const Value& v, std::string_view type) {
  // Messages read like: json: cannot unmarshal string into field "age" of type int64.
  return cannotUnmarshal(KindName(v.kind()), "field \"" + std::string(key) + "\" of type " + std::string(type));
}

Error ValueTypeError(const Value& v, std::string_view type) {
  return cannotUnmarshal(KindName(v.kind()), "value of type " + std::string(type));
}

Error ObjectTypeError(const Value& v) { return cannotUnmarshal(KindName(v.kind()), "object"); }

Error ReadString(const Value& v, std::string* out) {
  // Null leaves *out unchanged and counts as success.
  if (v.IsNull()) return {};
  if (v.kind() != Kind::kString) return ValueTypeError(v, "string");
  *out = v.Text();
  return {};
}

namespace {
bool ParseInt64Literal(const std::string& lit, int64_t* out) {
  const char* b = lit.data();
  const char* e = b + lit.size();
  // from_chars must consume the whole literal, so "1.5", "1e3" and values outside int64 all fail.
  auto r = std::from_chars(b, e, *out);
  return r.ec == std::errc() && r.ptr == e;
}
}  // namespace

Error ReadInt64(const Value& v, int64_t* out) {
  if (v.IsNull()) return {};
  if (v.kind() != Kind::kNumber || !ParseInt64Literal(v.Text(), out)) {
    // A number is named by its literal, as in "number 1.5", and any other kind by KindName.
    return cannotUnmarshal(v.kind() == Kind::kNumber ? "number " + v.Text() : KindName(v.kind()),
                           "value of type int64");
  }
  return {};
}

// For null or a non-object, obj_ stays null and every read is skipped. Only a non-null value of
// another kind records an error.
ObjectReader::ObjectReader(const Value& v) {
  if (v.kind() == Kind::kObject) {
    obj_ = &v;
  } else if (!v.IsNull()) {
    err_ = ObjectTypeError(v);
  }
}

const Value* ObjectReader::Get(std::string_view key) const {
  if (!obj_) return nullptr;
  const Value* v = obj_->Find(key);
  return v;
}

void ObjectReader::Fail(std::string_view key, const Value& v, std::string_view want) {
  // Only the first failure is kept. Later reads still run but cannot replace it.
  if (!err_) err_ = FieldTypeError(key, v, want);
}

void ObjectReader::String(std::string_view key, std::string* out) {
  const Value* v = Get(key);
  // A missing or null field leaves *out untouched, so callers can preset defaults.
  if (!v || v->IsNull()) return;
  if (v->kind() != Kind::kString) return Fail(key, *v, "string");
  *out = v->Text();
}

void ObjectReader::Bool(std::string_view key, bool* out) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return;
  if (v->kind() != Kind::kBool) return Fail(key, *v, "bool");
  *out = v->AsBool();
}

void ObjectReader::Int64(std::string_view key, int64_t* out) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return;
  int64_t n;
  if (v->kind() != Kind::kNumber || !ParseInt64Literal(v->Text(), &n)) return Fail(key, *v, "int64");
  *out = n;
}

void ObjectReader::Int(std::string_view key, int* out) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return;
  int64_t n;
  // The value is parsed as int64 and then range-checked against int, so 3000000000 fails.
  if (v->kind() != Kind::kNumber || !ParseInt64Literal(v->Text(), &n) || n < std::numeric_limits<int>::min() ||
      n > std::numeric_limits<int>::max()) {
    return Fail(key, *v, "int");
  }
  *out = static_cast<int>(n);
}

void ObjectReader::Uint64(std::string_view key, uint64_t* out) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return;
  uint64_t n;
  const std::string& lit = v->Text();
  // from_chars for an unsigned type rejects a leading '-', so negative literals fail.
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  if (v->kind() != Kind::kNumber || r.ec != std::errc() || r.ptr != lit.data() + lit.size())
    return Fail(key, *v, "uint64");
  *out = n;
}

void ObjectReader::Float64(std::string_view key, double* out) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return;
  double d = 0;
  // The decimal conversion is done by ToBinary64, and its failure is reported as a type error.
  if (v->kind() != Kind::kNumber || !ToBinary64(v->Text(), &d)) return Fail(key, *v, "float64");
  *out = d;
}

void ObjectReader::Raw(std::string_view key, std::string* out) {
  const Value* v = Get(key);
  // Null is not skipped here: with keep_raw the source text "null" is copied, and without a source
  // an empty string is copied.
  if (!v) return;
  *out = v->RawText();
}

void ObjectReader::Time(std::string_view key, base::Time* out) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return;
  if (v->kind() != Kind::kString) return Fail(key, *v, "time");
  auto t = ParseRFC3339(v->Text());
  if (!t.ok()) {
    // A bad timestamp reports ParseRFC3339's own error instead of a type error.
    if (!err_) err_ = t.error();
    return;
  }
  *out = *t;
}

void ObjectReader::StringList(std::string_view key, std::vector<std::string>* out) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return;
  if (v->kind() != Kind::kArray) return Fail(key, *v, "[]string");
  std::vector<std::string> list;
  for (const Value& item : v->Items()) {
    std::string s;
    // One bad element fails the whole list and leaves *out unchanged, and null elements become
    // empty strings.
    if (!item.IsNull() && item.kind() != Kind::kString) return Fail(key, item, "string");
    if (!item.IsNull()) s = item.Text();
    list.push_back(std::move(s));
  }
  *out = std::move(list);
}

void ObjectReader::StringMap(std::string_view key, std::vector<std::pair<std::string, std::string>>* out) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return;
  if (v->kind() != Kind::kObject) return Fail(key, *v, "map[string]string");
  std::vector<std::pair<std::string, std::string>> map;
  for (const auto& [k, item] : v->Members()) {
    if (!item.IsNull() && item.kind() != Kind::kString) return Fail(key, item, "string");
    std::string s = item.IsNull() ? "" : item.Text();
    // A duplicate key keeps its first position but takes the last value, matching Find. The scan
    // is quadratic in the number of members.
    bool replaced = false;
    for (auto& entry : map) {
      if (entry.first == k) {
        entry.second = s;
        replaced = true;
      }
    }
    if (!replaced) map.emplace_back(k, std::move(s));
  }
  *out = std::move(map);
}

void ObjectReader::Nested(std::string_view key, FunctionRef<Error(const Value&)> fn) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return;
  // fn receives the raw field value, and its error is kept only if no error came before. It runs
  // even when err_ is already set.
  if (Error e = fn(*v); e && !err_) err_ = e;
}

}  // namespace zel::base::json
