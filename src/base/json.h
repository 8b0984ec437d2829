// One JSON layer for the whole program: a parser that can point back at every
// value's source bytes, a tree that preserves key order, a writer with Go-compatible
// escaping (<>& and U+2028/U+2029 escaped) and two-space indentation, and a
// lenient record reader (unknown keys ignored, missing keys and null leave the
// field empty, wrong types are errors).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "base/json_text.h"
#include "base/timefmt.h"

namespace zel::base::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kRaw };

// Value is a JSON tree node. Numbers keep their literal text so integers of
// any size read exactly; kRaw only appears in trees built for writing. A
// parsed value refers to its source bytes by offset into one copy of the
// input that the whole tree shares, so a tree costs memory in proportion to
// the input whatever its depth.
class Value {
 public:
  Value();
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value String(std::string s);
  static Value Int(int64_t n);
  static Value Float(double d);
  static Value NumberText(std::string literal);
  // Raw embeds already-encoded JSON; the writer compacts or re-indents it
  // without touching its tokens.
  static Value Raw(std::string json_text);
  static Value Array();
  static Value Object();
  static Value StringArray(const std::vector<std::string>& items);
  // Timestamp writes t as RFC 3339 in its own offset, trailing zeros dropped.
  static Value Timestamp(const base::Time& t);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return bool_; }
  // Text of a string, or the literal of a number or raw value.
  const std::string& Text() const { return text_; }
  // Items of an array and members of an object; empty for any other kind.
  const std::vector<Value>& Items() const;
  const std::vector<std::pair<std::string, Value>>& Members() const;
  std::vector<Value>& MutableItems();
  std::vector<std::pair<std::string, Value>>& MutableMembers();

  // Find returns the last member named key (later duplicates win), or null.
  const Value* Find(std::string_view key) const;

  // Builders for writing: keys stay in insertion order.
  Value& Set(std::string key, Value v);
  Value& Push(Value v);

  // Source bytes of a parsed value, exactly as they stood in the input; empty
  // for values built in code or parsed without keep_raw. The view lives as
  // long as any value of the same parsed tree.
  std::string_view RawText() const;

 private:
  friend class Parser;
  struct Children;
  Children& MutableChildren();

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  uint32_t raw_offset_ = 0;
  uint32_t raw_length_ = 0;
  std::string text_;
  std::shared_ptr<const std::string> source_;  // the parsed input, shared by the tree
  std::unique_ptr<Children> children_;         // only arrays and objects have one
};

struct ParseOptions {
  bool keep_raw = true;  // keep one copy of the input so RawText() can answer
  int max_depth = 1000;  // nesting beyond this is an error, not a stack overflow
};

// Parse reads exactly one JSON value; white space may surround it. Invalid
// UTF-8 and unpaired escaped surrogates in strings become U+FFFD. Running out
// of memory is not a fault of the document: the allocation failure is not
// caught here and ends the command like one anywhere else.
Result<Value> Parse(std::string_view text, ParseOptions opts = {});

// Encoding; the byte rules live in json_text.h.
std::string Quote(std::string_view s);
std::string FormatFloat(double d);         // shortest round-trip, exponent outside [1e-6, 1e21)
std::string Encode(const Value& v);        // compact
std::string EncodeIndent(const Value& v);  // two spaces per level, as stored files are
// Compact removes insignificant white space from valid JSON text, leaving
// every token's bytes unchanged.
Result<std::string> Compact(std::string_view text);

// ObjectReader maps a parsed object onto a record field by field. The first
// type error is kept and returned by Finish; later fields are still read so
// the record holds what did decode (callers discard it on error).
class ObjectReader {
 public:
  // A null value reads as an empty object; any other non-object is an error.
  explicit ObjectReader(const Value& v);

  void String(std::string_view key, std::string* out);
  void Bool(std::string_view key, bool* out);
  void Int64(std::string_view key, int64_t* out);
  void Int(std::string_view key, int* out);
  void Uint64(std::string_view key, uint64_t* out);
  void Float64(std::string_view key, double* out);
  // Raw keeps the member's source bytes (empty when absent; "null" when null).
  void Raw(std::string_view key, std::string* out);
  void Time(std::string_view key, base::Time* out);
  void StringList(std::string_view key, std::vector<std::string>* out);
  void StringMap(std::string_view key, std::vector<std::pair<std::string, std::string>>* out);
  // Nested lets a record read its own child object or list with a callback.
  void Nested(std::string_view key, FunctionRef<Error(const Value&)> fn);
  // List reads an array of records with each record's own FromJSON (found by
  // argument-dependent lookup); type names the list in errors ("[]Signature").
  template <class T>
  void List(std::string_view key, std::string_view type, std::vector<T>* out);

  Error Finish() const { return err_; }
  const Value* Get(std::string_view key) const;

 private:
  void Fail(std::string_view key, const Value& v, std::string_view want);
  const Value* obj_ = nullptr;
  Error err_;
};

// FieldTypeError and ValueTypeError are the one spelling of a type mismatch:
// "json: cannot unmarshal <kind> into field "<key>" of type <type>" and
// "json: cannot unmarshal <kind> into value of type <type>".
Error FieldTypeError(std::string_view key, const Value& v, std::string_view type);
Error ValueTypeError(const Value& v, std::string_view type);
// ObjectTypeError is the mismatch of a value read as a record:
// "json: cannot unmarshal <kind> into object"; null is not one.
Error ObjectTypeError(const Value& v);

// ReadList maps an array (null = empty) onto records with each record's own
// FromJSON; type names the list in the error for any other kind.
template <class T>
Error ReadList(const Value& v, std::string_view type, std::vector<T>* out) {
  if (v.IsNull()) return {};
  if (v.kind() != Kind::kArray) return ValueTypeError(v, type);
  std::vector<T> items;
  items.reserve(v.Items().size());
  for (const Value& item : v.Items()) {
    T record;
    if (Error err = FromJSON(item, &record)) return err;
    items.push_back(std::move(record));
  }
  *out = std::move(items);
  return {};
}

template <class T>
void ObjectReader::List(std::string_view key, std::string_view type, std::vector<T>* out) {
  Nested(key, [&](const Value& v) -> Error {
    if (v.kind() != Kind::kArray) return FieldTypeError(key, v, type);
    return ReadList(v, type, out);
  });
}

// ReadOptional fills *out when key holds a record, decoded by the record's own
// FromJSON (found by argument-dependent lookup); absent or null leaves it empty.
template <class T>
void ReadOptional(ObjectReader& r, std::string_view key, std::optional<T>* out) {
  r.Nested(key, [out](const Value& v) -> Error {
    T record;
    if (Error err = FromJSON(v, &record)) return err;
    *out = std::move(record);
    return {};
  });
}

// Decode parses text and maps it onto T with T's own FromJSON (found by
// argument-dependent lookup).
template <class T>
Result<T> Decode(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.error();
  T out;
  if (Error err = FromJSON(*parsed, &out)) return err;
  return out;
}

// Helpers for reading single values with the same rules as ObjectReader.
Error ReadString(const Value& v, std::string* out);
Error ReadInt64(const Value& v, int64_t* out);
std::string KindName(Kind k);

}  // namespace zel::base::json
