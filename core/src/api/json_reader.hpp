// A pull reader of JSON text for the program's records.
//
// The records are read straight from their bytes, value by value, so a reply
// body is decoded as it arrives and never held whole, duplicate keys are
// seen, and every fault names the line and column where it was found:
//   missing field `host` at line 1 column 17
// Lines count from 1; the column is the number of bytes of that line read
// when the fault was found (so it points at the offending byte).
//
// The bytes come from a buffer or from a `ByteSource`. A failure of the
// source itself (a broken connection) is passed through unchanged and
// `source_failed()` tells it apart from a fault of the JSON text.
//
// A reply may carry secrets (a key's passphrase, tokens): every block that
// held its bytes, the reader's buffer and the text of the string being read,
// is wiped before it is let go, also when it grows. A string read as
// `std::string` is made in one allocation of its final size; a secret is
// read straight into wiped storage (`read_secret_string`). A value skipped
// is never copied out, and no message quotes the text of a string
// ("invalid type: string, expected u64").
//
// Every read returns `Result<T>`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/memory.hpp"

namespace tarnlink::api {

// Where the bytes of a JSON text come from, chunk by chunk.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Replaces `out` with the next bytes; answers false at the end. The
  // buffer wipes the storage it lets go of: the bytes may be secret.
  virtual Result<bool> read_more(crypto::SecretString& out) = 0;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view bytes);
  explicit JsonReader(ByteSource& source);
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  enum class Kind { Null, Bool, Number, String, Array, Object };

  // The kind of the next value (white space skipped), without reading it.
  Result<Kind> peek_kind();
  // Reads a null if one comes next; answers whether it did.
  Result<bool> take_null();

  // Typed values. `expected` names the wanted type in the invalid-type
  // error ("a string", "struct Server", ...).
  Result<std::string> read_string(std::string_view expected = "a string");
  // The same into storage that is wiped when it is let go.
  Result<crypto::SecretString> read_secret_string(std::string_view expected = "a string");
  Result<bool> read_bool();
  // Any JSON number, integer or fraction.
  Result<double> read_f64();
  // A non-negative integer without fraction or exponent.
  Result<uint64_t> read_u64();

  // An object: `begin_object`, then `next_key` until it answers none (the
  // closing brace has then been read), reading or skipping each value.
  Result<void> begin_object(std::string_view expected);
  Result<std::optional<std::string>> next_key();
  // An array: `begin_array`, then `next_element` until it answers false.
  Result<void> begin_array(std::string_view expected);
  Result<bool> next_element();
  // Reads and drops one value of any kind.
  Result<void> skip_value();
  // Checks that only white space follows the value.
  Result<void> finish();

  // A fault at the current position: "{message} at line {} column {}".
  Error error_here(std::string_view message) const;
  // The invalid-type fault for the next value, which is read to be named.
  Error invalid_type(std::string_view expected);

  // True when the last failure came from the byte source.
  bool source_failed() const { return source_failed_; }

 private:
  // The next byte without consuming it, or -1 at the end of the text.
  Result<int> peek();
  void advance();
  Result<int> peek_nonspace();
  Error error_at_peek(std::string_view message) const;
  Error eof_error(std::string_view what) const;
  Result<void> expect_literal(std::string_view word);
  // Reads the rest of a string, its opening quote consumed, into `text_`.
  Result<void> read_string_body();
  // Reads a string value into `text_`; anything else is an invalid type.
  Result<void> read_string_value(std::string_view expected);
  Result<uint32_t> read_hex4();
  // Reads a number's text; `is_integer` tells whether it had neither
  // fraction nor exponent.
  Result<std::string> read_number_text(bool& is_integer);
  // Reads the colon that separates a key from its value, if one is due,
  // and peeks at the first byte of the value.
  Result<int> value_start();
  std::string describe_number(const std::string& text, bool is_integer) const;
  // Reads the next value and names it for an invalid-type fault; a string
  // is named by its kind alone.
  Result<std::string> describe_next();

  ByteSource* source_ = nullptr;
  crypto::SecretString buffer_;
  // The decoded text of the last string read.
  crypto::SecretString text_;
  size_t pos_ = 0;
  bool at_end_ = false;
  bool source_failed_ = false;
  bool colon_due_ = false;
  uint64_t line_ = 1;
  uint64_t column_ = 0;
  // Per open container: whether an element or member has been read.
  std::string stack_;  // 'o'/'a' = open, 'O'/'A' = has members
};

// Reading of a record: its fields by key and optional alias, each read by
// its own function. A key the record does not define is skipped; a field
// given twice (by key or alias) fails with "duplicate field `key`"; a
// required field that never came fails with "missing field `key`".
template <typename Rec>
struct FieldReader {
  std::string_view key;
  std::string_view alias;  // empty when there is none
  bool required;
  Result<void> (*read)(JsonReader&, Rec&);
};

template <typename Rec>
Result<Rec> read_record(JsonReader& r, std::string_view struct_name, std::span<const FieldReader<Rec>> fields) {
  Rec out{};
  TL_TRY(r.begin_object(struct_name));
  uint64_t seen = 0;
  while (true) {
    auto key = TL_TRY(r.next_key());
    if (!key) break;
    size_t i = 0;
    for (; i < fields.size(); ++i) {
      if (*key == fields[i].key || (!fields[i].alias.empty() && *key == fields[i].alias)) break;
    }
    if (i == fields.size()) {
      TL_TRY(r.skip_value());
      continue;
    }
    if (seen & (uint64_t(1) << i)) return fail(r.error_here(fmt::format("duplicate field `{}`", fields[i].key)));
    seen |= uint64_t(1) << i;
    TL_TRY(fields[i].read(r, out));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen & (uint64_t(1) << i)))
      return fail(r.error_here(fmt::format("missing field `{}`", fields[i].key)));
  }
  return out;
}

// A JSON array of elements read by `read`; with null_is_empty a null reads
// as the empty list.
template <typename T>
Result<std::vector<T>> read_list(JsonReader& r, Result<T> (*read)(JsonReader&), bool null_is_empty) {
  std::vector<T> out;
  if (null_is_empty && TL_TRY(r.take_null())) return out;
  TL_TRY(r.begin_array("a sequence"));
  while (TL_TRY(r.next_element())) out.push_back(TL_TRY(read(r)));
  return out;
}

// Optional text: a string, or null for none.
Result<std::optional<std::string>> read_optional_string(JsonReader& r);
Result<std::optional<crypto::SecretString>> read_optional_secret(JsonReader& r);

namespace detail {
template <typename M>
struct MemberClass;
template <typename Rec, typename T>
struct MemberClass<T Rec::*> {
  using type = Rec;
};
}  // namespace detail

// The field reader of optional text (a string, or null for none) that
// stores into `Member` of the record.
template <auto Member, typename Rec = typename detail::MemberClass<decltype(Member)>::type>
Result<void> opt_text(JsonReader& r, Rec& out) {
  out.*Member = TL_TRY(read_optional_string(r));
  return {};
}
// The same for optional secret text, kept in wiped storage.
template <auto Member, typename Rec = typename detail::MemberClass<decltype(Member)>::type>
Result<void> opt_secret(JsonReader& r, Rec& out) {
  out.*Member = TL_TRY(read_optional_secret(r));
  return {};
}
// A list of strings: an array of strings, or null for the empty list.
Result<std::vector<std::string>> read_string_list(JsonReader& r);

}  // namespace tarnlink::api
