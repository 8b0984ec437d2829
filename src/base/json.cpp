#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zel::base::json {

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
Value Value::Int(int64_t n) { return NumberText(std::to_string(n)); }
Value Value::Float(double d) { return NumberText(FormatFloat(d)); }
Value Value::NumberText(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}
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

Value Value::Timestamp(const base::Time& t) { return String(t.FormatRFC3339Nano()); }

const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value& Value::Set(std::string key, Value v) {
  members_.emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::Push(Value v) {
  items_.push_back(std::move(v));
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
  return "value";
}

// ---------------------------------------------------------------- parsing

namespace {

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// DecodeUTF8 reads one code point at s[i]; invalid sequences (overlong,
// surrogates, beyond U+10FFFF, truncated) give width 1 and ok=false.
uint32_t DecodeUTF8(std::string_view s, size_t i, size_t& width, bool& ok) {
  auto b0 = static_cast<unsigned char>(s[i]);
  ok = true;
  width = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    width = 2;
    return (uint32_t(b0 & 0x1F) << 6) | (at(1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    uint32_t cp = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      width = 3;
      return cp;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t cp =
        (uint32_t(b0 & 0x07) << 18) | (uint32_t(at(1) & 0x3F) << 12) | (uint32_t(at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      width = 4;
      return cp;
    }
  }
  ok = false;
  return kReplacement;
}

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
    SkipWS();
    Value v;
    if (Error e = ParseValue(v, 0)) return e;
    SkipWS();
    if (pos_ != s_.size()) return Invalid("after top-level value");
    return v;
  }

 private:
  void SkipWS() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  Error Invalid(std::string_view context) {
    if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
    return Error::New("invalid character " + DescribeChar(s_[pos_]) + " " + std::string(context));
  }

  Error ParseValue(Value& v, int depth) {
    if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
    size_t start = pos_;
    Error err;
    switch (s_[pos_]) {
      case '{':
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
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) {
          err = ParseNumber(v);
        } else {
          err = Invalid("looking for beginning of value");
        }
    }
    if (err) return err;
    if (opts_.keep_raw) v.raw_.assign(s_.substr(start, pos_ - start));
    return {};
  }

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
    v.text_.assign(s_.substr(start, pos_ - start));
    return {};
  }

  Error ReadHex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return Error::New("unexpected end of JSON input");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return Invalid("in \\u hexadecimal character escape");
      out = out << 4 | uint32_t(d);
      ++pos_;
    }
    return {};
  }

  Error ParseString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      char c = s_[pos_];
      auto uc = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (uc < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
        char e = s_[pos_];
        switch (e) {
          case '"':
            out += '"';
            ++pos_;
            break;
          case '\\':
            out += '\\';
            ++pos_;
            break;
          case '/':
            out += '/';
            ++pos_;
            break;
          case 'b':
            out += '\b';
            ++pos_;
            break;
          case 'f':
            out += '\f';
            ++pos_;
            break;
          case 'n':
            out += '\n';
            ++pos_;
            break;
          case 'r':
            out += '\r';
            ++pos_;
            break;
          case 't':
            out += '\t';
            ++pos_;
            break;
          case 'u': {
            ++pos_;
            uint32_t cp = 0;
            if (Error err = ReadHex4(cp)) return err;
            if (cp >= 0xD800 && cp <= 0xDFFF) {
              // A high surrogate joins only with an escaped low one right after it.
              uint32_t lo = 0;
              bool paired = false;
              if (cp < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                if (!ReadHex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                  paired = true;
                } else {
                  pos_ = save;
                }
              }
              cp = paired ? 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00) : kReplacement;
            }
            AppendUTF8(out, cp);
            break;
          }
          default:
            return Invalid("in string escape code");
        }
        continue;
      }
      if (uc < 0x80) {
        out += c;
        ++pos_;
        continue;
      }
      size_t width;
      bool ok;
      uint32_t cp = DecodeUTF8(s_, pos_, width, ok);
      if (ok) {
        out.append(s_.substr(pos_, width));
      } else {
        AppendUTF8(out, cp);
      }
      pos_ += width;
    }
  }

  Error ParseArray(Value& v, int depth) {
    if (depth > opts_.max_depth) return Error::New("exceeded max depth");
    v.kind_ = Kind::kArray;
    ++pos_;
    SkipWS();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      SkipWS();
      Value item;
      if (Error err = ParseValue(item, depth)) return err;
      v.items_.push_back(std::move(item));
      SkipWS();
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return Invalid("after array element");
    }
  }

  Error ParseObject(Value& v, int depth) {
    if (depth > opts_.max_depth) return Error::New("exceeded max depth");
    v.kind_ = Kind::kObject;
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
      std::string key;
      if (Error err = ParseString(key)) return err;
      SkipWS();
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (s_[pos_] != ':') return Invalid("after object key");
      ++pos_;
      SkipWS();
      Value item;
      if (Error err = ParseValue(item, depth)) return err;
      v.members_.emplace_back(std::move(key), std::move(item));
      SkipWS();
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Invalid("after object key:value pair");
    }
  }

  std::string_view s_;
  ParseOptions opts_;
  size_t pos_ = 0;
};

Result<Value> Parse(std::string_view text, ParseOptions opts) { return Parser(text, opts).Run(); }

// ---------------------------------------------------------------- writing

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    size_t width;
    bool ok;
    uint32_t cp = DecodeUTF8(s, i, width, ok);
    if (!ok) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string FormatFloat(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest round-trip digits come from the scientific form; the layout is
  // ours, because to_chars' fixed form prints a large value's exact digits
  // (34080165418863730688) where the shortest digits padded with zeros
  // (34080165418863730000) are wanted.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  bool exp_negative = exp_text[0] == '-';
  if (exp_text[0] == '+' || exp_text[0] == '-') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  std::string out = std::signbit(d) ? "-" : "";
  double a = std::fabs(d);
  if (a >= 1e-6 && a < 1e21) {
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<size_t>(point));
      out += '.';
      out += digits.substr(static_cast<size_t>(point));
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

namespace {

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
  bool empty_container = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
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
      if (v.Text().empty()) {
        out += "null";
      } else {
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
  Write(out, v, -1, 0);
  return out;
}

std::string EncodeIndent(const Value& v) {
  std::string out;
  Write(out, v, 2, 0);
  return out;
}

Result<std::string> Compact(std::string_view text) {
  auto parsed = Parse(text, {.keep_raw = false});
  if (!parsed.ok()) return parsed.error();
  std::string out;
  WriteRawTokens(out, text, -1, 0, false);
  return out;
}

// ---------------------------------------------------------------- records

namespace {
Error TypeError(std::string_view key, const Value& v, std::string_view want) {
  return Error::New("json: cannot unmarshal " + KindName(v.kind()) + " into field \"" + std::string(key) +
                    "\" of type " + std::string(want));
}
}  // namespace

Error ReadString(const Value& v, std::string* out) {
  if (v.IsNull()) return {};
  if (v.kind() != Kind::kString)
    return Error::New("json: cannot unmarshal " + KindName(v.kind()) + " into value of type string");
  *out = v.Text();
  return {};
}

namespace {
bool ParseInt64Literal(const std::string& lit, int64_t* out) {
  const char* b = lit.data();
  const char* e = b + lit.size();
  auto r = std::from_chars(b, e, *out);
  return r.ec == std::errc() && r.ptr == e;
}
}  // namespace

Error ReadInt64(const Value& v, int64_t* out) {
  if (v.IsNull()) return {};
  if (v.kind() != Kind::kNumber || !ParseInt64Literal(v.Text(), out)) {
    return Error::New("json: cannot unmarshal " +
                      (v.kind() == Kind::kNumber ? "number " + v.Text() : KindName(v.kind())) +
                      " into value of type int64");
  }
  return {};
}

ObjectReader::ObjectReader(const Value& v) {
  if (v.kind() == Kind::kObject) {
    obj_ = &v;
  } else if (!v.IsNull()) {
    err_ = Error::New("json: cannot unmarshal " + KindName(v.kind()) + " into object");
  }
}

const Value* ObjectReader::Get(std::string_view key) const {
  if (!obj_) return nullptr;
  const Value* v = obj_->Find(key);
  return v;
}

void ObjectReader::Fail(std::string_view key, const Value& v, std::string_view want) {
  if (!err_) err_ = TypeError(key, v, want);
}

void ObjectReader::String(std::string_view key, std::string* out) {
  const Value* v = Get(key);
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
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  if (v->kind() != Kind::kNumber || r.ec != std::errc() || r.ptr != lit.data() + lit.size())
    return Fail(key, *v, "uint64");
  *out = n;
}

void ObjectReader::Float64(std::string_view key, double* out) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return;
  if (v->kind() != Kind::kNumber) return Fail(key, *v, "float64");
  errno = 0;
  double d = std::strtod(v->Text().c_str(), nullptr);
  if (std::isinf(d)) return Fail(key, *v, "float64");
  *out = d;
}

void ObjectReader::Raw(std::string_view key, std::string* out) {
  const Value* v = Get(key);
  if (!v) return;
  *out = v->RawText();
}

void ObjectReader::Time(std::string_view key, base::Time* out) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return;
  if (v->kind() != Kind::kString) return Fail(key, *v, "time");
  auto t = ParseRFC3339(v->Text());
  if (!t.ok()) {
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

void ObjectReader::Nested(std::string_view key, const std::function<Error(const Value&)>& fn) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return;
  if (Error e = fn(*v); e && !err_) err_ = e;
}

}  // namespace zel::base::json
