/*
 * Parses JSON on demand, as the caller asks for each value, from a fixed text or from a
 * `ByteSource` that `peek` reads in chunks into `buffer_`. It tracks the line and column for its
 * error messages. Callers walk the structure themselves: `begin_object` with `next_key`, or
 * `begin_array` with `next_element`, then a `read_*` call or `skip_value` for each value. `stack_`
 * records one letter per open container: lower case until the first member, upper case after it,
 * which decides whether a comma is due. `colon_due_`, set after a key, makes the next
 * `value_start` demand ':'. Every decoded string lands in the shared `text_` and is replaced by
 * the next one.
 */
#include "api/json_reader.hpp"

#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace tarnlink::api {

namespace {

// Checked before a container is opened, so the 129th nested level is refused.
constexpr size_t kMaxDepth = 128;

bool is_space(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything that is not a hex digit.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard UTF-8 encoding: U+00E9 gives C3 A9, and U+1F600 gives F0 9F 98 80. Callers pass at most
// 0x10FFFF, the largest value a surrogate pair can form.
void append_utf8(crypto::SecretString& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Without a source, the end of this text is the end of the input.
JsonReader::JsonReader(std::string_view bytes) : buffer_(bytes) {}
JsonReader::JsonReader(ByteSource& source) : source_(&source) {}

// Returns the next byte without consuming it, or -1 at the end. The loop tolerates a source that
// answers true with no bytes. Once the end has been reached it stays reached. A source failure is
// returned to the caller and recorded in `source_failed_`.
Result<int> JsonReader::peek() {
  while (pos_ >= buffer_.size()) {
    if (at_end_ || source_ == nullptr) {
      at_end_ = true;
      return -1;
    }
    // Each read replaces the buffer's contents, so the position restarts at 0.
    auto more = source_->read_more(buffer_);
    pos_ = 0;
    if (!more) {
      buffer_.clear();
      source_failed_ = true;
      return fail(std::move(more.error()));
    }
    if (!*more) {
      buffer_.clear();
      at_end_ = true;
      return -1;
    }
  }
  return static_cast<unsigned char>(buffer_[pos_]);
}

// Only valid after `peek` returned a byte. `column_` counts the bytes consumed since the last
// newline.
void JsonReader::advance() {
  if (buffer_[pos_] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  ++pos_;
}

Result<int> JsonReader::peek_nonspace() {
  while (true) {
    int c = TL_TRY(peek());
    if (!is_space(c)) return c;
    advance();
  }
}

// Reports the column of the last consumed byte, while `error_at_peek` reports the one about to be
// read. After "ab" on a line, these give columns 2 and 3.
Error JsonReader::error_here(std::string_view message) const {
  return Error::fmt("{} at line {} column {}", message, line_, column_);
}

Error JsonReader::error_at_peek(std::string_view message) const {
  return Error::fmt("{} at line {} column {}", message, line_, column_ + 1);
}

Error JsonReader::eof_error(std::string_view what) const { return error_here(fmt::format("EOF while parsing {}", what)); }

// Every value reader starts here. The value's first non-space byte is returned without being
// consumed.
Result<int> JsonReader::value_start() {
  if (colon_due_) {
    int c = TL_TRY(peek_nonspace());
    if (c == ':') {
      advance();
      colon_due_ = false;
    } else if (c < 0) {
      return fail(eof_error("an object"));
    } else {
      return fail(error_at_peek("expected `:`"));
    }
  }
  int c = TL_TRY(peek_nonspace());
  if (c < 0) return fail(eof_error("a value"));
  return c;
}

// Decided from one byte, so "tru" still counts as Bool here. `expect_literal` checks the rest of
// the word later.
Result<JsonReader::Kind> JsonReader::peek_kind() {
  int c = TL_TRY(value_start());
  switch (c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (c == '-' || is_digit(c)) return Kind::Number;
      return fail(error_at_peek("expected value"));
  }
}

// Fails at the first byte that differs. A truncated word such as "nul" at the end gives the EOF
// error.
Result<void> JsonReader::expect_literal(std::string_view word) {
  for (char w : word) {
    int c = TL_TRY(peek());
    if (c < 0) return fail(eof_error("a value"));
    if (c != static_cast<unsigned char>(w)) return fail(error_at_peek("expected ident"));
    advance();
  }
  return {};
}

Result<bool> JsonReader::take_null() {
  int c = TL_TRY(value_start());
  // When the value is not null, nothing of it is consumed, so the caller can read it next.
  if (c != 'n') return false;
  TL_TRY(expect_literal("null"));
  return true;
}

// Reads exactly four hex digits: "00e9" gives 0xE9.
Result<uint32_t> JsonReader::read_hex4() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int c = TL_TRY(peek());
    if (c < 0) return fail(eof_error("a string"));
    int h = hex_value(c);
    if (h < 0) return fail(error_at_peek("invalid escape"));
    advance();
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  return v;
}

// The opening quote must already be consumed. The decoded text replaces what `text_` held before.
Result<void> JsonReader::read_string_body() {
  crypto::SecretString& out = text_;
  out.clear();
  while (true) {
    // Runs of plain bytes are copied at once.
    size_t start = pos_;
    while (pos_ < buffer_.size()) {
      auto b = static_cast<unsigned char>(buffer_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    out.append(buffer_.data() + start, pos_ - start);
    column_ += pos_ - start;

    int c = TL_TRY(peek());
    if (c < 0) return fail(eof_error("a string"));
    if (c == '"') {
      advance();
      break;
    }
    // Raw control characters, tab and newline among them, are not allowed inside a string.
    if (c < 0x20) {
      advance();
      return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // The scan stopped only because the buffer ran out, and `peek` has refilled it.
    if (c != '\\') continue;  // refilled buffer: copy on
    advance();
    int e = TL_TRY(peek());
    if (e < 0) return fail(eof_error("a string"));
    advance();
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = TL_TRY(read_hex4());
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here("lone trailing surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          int b1 = TL_TRY(peek());
          if (b1 != '\\') return fail(error_here("lone leading surrogate in hex escape"));
          advance();
          int b2 = TL_TRY(peek());
          if (b2 != 'u') return fail(error_here("lone leading surrogate in hex escape"));
          advance();
          uint32_t low = TL_TRY(read_hex4());
          if (low < 0xDC00 || low > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return fail(error_here("invalid escape"));
    }
  }
  // Raw bytes are copied without checking, so the whole result is validated once at the end.
  if (!text::is_valid_utf8(out.view())) return fail(error_here("invalid unicode code point"));
  return {};
}

// Follows the JSON number grammar and returns the text as written, except that the exponent mark
// always becomes 'e'. For example, "-0.5E+3" gives "-0.5e+3" and is not an integer. "01", "1.",
// "-" and "1e" are refused.
Result<std::string> JsonReader::read_number_text(bool& is_integer) {
  std::string t;
  is_integer = true;
  auto take_digits = [&]() -> Result<size_t> {
    size_t n = 0;
    while (true) {
      int c = TL_TRY(peek());
      if (!is_digit(c)) return n;
      t.push_back(static_cast<char>(c));
      advance();
      ++n;
    }
  };
  auto require_digit = [&]() -> Result<void> {
    int c = TL_TRY(peek());
    if (c < 0) return fail(eof_error("a value"));
    if (!is_digit(c)) return fail(error_at_peek("invalid number"));
    return {};
  };

  int c = TL_TRY(peek());
  if (c == '-') {
    t.push_back('-');
    advance();
  }
  TL_TRY(require_digit());
  c = TL_TRY(peek());
  if (c == '0') {
    t.push_back('0');
    advance();
    if (is_digit(TL_TRY(peek()))) return fail(error_at_peek("invalid number"));
  } else {
    TL_TRY(take_digits());
  }
  c = TL_TRY(peek());
  if (c == '.') {
    is_integer = false;
    t.push_back('.');
    advance();
    TL_TRY(require_digit());
    TL_TRY(take_digits());
    c = TL_TRY(peek());
  }
  if (c == 'e' || c == 'E') {
    is_integer = false;
    t.push_back('e');
    advance();
    c = TL_TRY(peek());
    if (c == '+' || c == '-') {
      t.push_back(static_cast<char>(c));
      advance();
    }
    TL_TRY(require_digit());
    TL_TRY(take_digits());
  }
  return t;
}

// An integer is shown as written. A non-integer is parsed and printed again, with ".0" added to a
// whole value, so "1e2" shows as `100.0`. A value that does not parse is shown as written.
std::string JsonReader::describe_number(const std::string& t, bool is_integer) const {
  if (is_integer) return fmt::format("integer `{}`", t);
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  (void)p;
  if (ec != std::errc()) return fmt::format("floating point `{}`", t);
  std::string s = fmt::format("{}", d);
  if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return fmt::format("floating point `{}`", s);
}

// Consumes a scalar to describe it. A container is only peeked at, and only its kind is named.
Result<std::string> JsonReader::describe_next() {
  Kind kind = TL_TRY(peek_kind());
  switch (kind) {
    case Kind::Null: TL_TRY(expect_literal("null")); return std::string("null");
    case Kind::Bool: {
      bool v = TL_TRY(peek()) == 't';
      TL_TRY(expect_literal(v ? "true" : "false"));
      return fmt::format("boolean `{}`", v);
    }
    case Kind::String: {
      // Read to find where it ends, never quoted: it may be a secret.
      advance();
      TL_TRY(read_string_body());
      return std::string("string");
    }
    case Kind::Number: {
      bool is_integer = false;
      std::string t = TL_TRY(read_number_text(is_integer));
      return describe_number(t, is_integer);
    }
    case Kind::Array: return std::string("sequence");
    case Kind::Object: return std::string("map");
  }
  return std::string("value");
}

// When the value itself is malformed, that parse error is returned instead of the type error.
Error JsonReader::invalid_type(std::string_view expected) {
  auto found = describe_next();
  if (!found) return std::move(found.error());
  // A container is named at its opening bracket, a scalar after it.
  bool container = *found == "sequence" || *found == "map";
  std::string msg = fmt::format("invalid type: {}, expected {}", *found, expected);
  // The container's bracket was not consumed, so the error points at it. A scalar was consumed, so
  // the error points at its last byte.
  return container ? error_at_peek(msg) : error_here(msg);
}

Result<void> JsonReader::read_string_value(std::string_view expected) {
  int c = TL_TRY(value_start());
  if (c != '"') return fail(invalid_type(expected));
  advance();
  return read_string_body();
}

Result<std::string> JsonReader::read_string(std::string_view expected) {
  TL_TRY(read_string_value(expected));
  // A copy is made because the next string read will replace `text_`.
  return std::string(text_.view());
}

Result<crypto::SecretString> JsonReader::read_secret_string(std::string_view expected) {
  TL_TRY(read_string_value(expected));
  return crypto::SecretString(text_.view());
}

Result<bool> JsonReader::read_bool() {
  int c = TL_TRY(value_start());
  if (c != 't' && c != 'f') return fail(invalid_type("a boolean"));
  TL_TRY(expect_literal(c == 't' ? "true" : "false"));
  return c == 't';
}

// Accepts integers too. A value too large for a double, such as 1e400, fails as out of range.
Result<double> JsonReader::read_f64() {
  int c = TL_TRY(value_start());
  if (c != '-' && !is_digit(c)) return fail(invalid_type("f64"));
  bool is_integer = false;
  std::string t = TL_TRY(read_number_text(is_integer));
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  (void)p;
  if (ec != std::errc() || !std::isfinite(d)) return fail(error_here("number out of range"));
  return d;
}

// "1.0" fails as a floating point value, "-0" gives 0, "-5" is an invalid value, and
// 18446744073709551616 is out of range.
Result<uint64_t> JsonReader::read_u64() {
  int c = TL_TRY(value_start());
  if (c != '-' && !is_digit(c)) return fail(invalid_type("u64"));
  bool is_integer = false;
  std::string t = TL_TRY(read_number_text(is_integer));
  if (!is_integer) return fail(error_here(fmt::format("invalid type: {}, expected u64", describe_number(t, false))));
  if (t.front() == '-') {
    if (t == "-0") return uint64_t(0);
    return fail(error_here(fmt::format("invalid value: integer `{}`, expected u64", t)));
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  (void)p;
  if (ec != std::errc()) return fail(error_here("number out of range"));
  return v;
}

Result<void> JsonReader::begin_object(std::string_view expected) {
  int c = TL_TRY(value_start());
  if (c != '{') return fail(invalid_type(expected));
  // The depth is checked before the brace is consumed, so the error points at the brace.
  if (stack_.size() >= kMaxDepth) return fail(error_at_peek("recursion limit exceeded"));
  advance();
  stack_.push_back('o');
  return {};
}

// The innermost open container must be an object opened by `begin_object`. The caller must read or
// skip each value before asking for the next key. A comma is required only after the first member,
// so "{,}" fails with "key must be a string".
Result<std::optional<std::string>> JsonReader::next_key() {
  int c = TL_TRY(peek_nonspace());
  bool has_members = stack_.back() == 'O';
  if (c == '}') {
    advance();
    stack_.pop_back();
    return std::optional<std::string>();
  }
  if (c < 0) return fail(eof_error("an object"));
  if (has_members) {
    if (c != ',') return fail(error_at_peek("expected `,` or `}`"));
    advance();
    c = TL_TRY(peek_nonspace());
    if (c == '}') return fail(error_at_peek("trailing comma"));
    if (c < 0) return fail(eof_error("an object"));
  }
  if (c != '"') return fail(error_at_peek("key must be a string"));
  advance();
  TL_TRY(read_string_body());
  stack_.back() = 'O';
  // The next value read must first find the ':'.
  colon_due_ = true;
  return std::optional<std::string>(text_.view());
}

Result<void> JsonReader::begin_array(std::string_view expected) {
  int c = TL_TRY(value_start());
  if (c != '[') return fail(invalid_type(expected));
  if (stack_.size() >= kMaxDepth) return fail(error_at_peek("recursion limit exceeded"));
  advance();
  stack_.push_back('a');
  return {};
}

// Works like `next_key`, but the element itself is left unconsumed for the caller to read.
Result<bool> JsonReader::next_element() {
  int c = TL_TRY(peek_nonspace());
  bool has_elements = stack_.back() == 'A';
  if (c == ']') {
    advance();
    stack_.pop_back();
    return false;
  }
  if (c < 0) return fail(eof_error("a list"));
  if (has_elements) {
    if (c != ',') return fail(error_at_peek("expected `,` or `]`"));
    advance();
    c = TL_TRY(peek_nonspace());
    if (c == ']') return fail(error_at_peek("trailing comma"));
    if (c < 0) return fail(eof_error("a list"));
  }
  stack_.back() = 'A';
  return true;
}

// Recurses through `begin_array` and `begin_object`, so the depth limit also bounds this
// recursion. A skipped string is still decoded and validated.
Result<void> JsonReader::skip_value() {
  Kind kind = TL_TRY(peek_kind());
  switch (kind) {
    case Kind::Null: return expect_literal("null");
    case Kind::Bool: return expect_literal(TL_TRY(peek()) == 't' ? "true" : "false");
    case Kind::String: advance(); return read_string_body();
    case Kind::Number: {
      bool is_integer = false;
      TL_TRY(read_number_text(is_integer));
      return {};
    }
    case Kind::Array:
      TL_TRY(begin_array("a sequence"));
      while (TL_TRY(next_element())) TL_TRY(skip_value());
      return {};
    case Kind::Object:
      TL_TRY(begin_object("a map"));
      while (TL_TRY(next_key())) TL_TRY(skip_value());
      return {};
  }
  return {};
}

// Only whitespace may follow the top-level value.
Result<void> JsonReader::finish() {
  int c = TL_TRY(peek_nonspace());
  if (c >= 0) return fail(error_at_peek("trailing characters"));
  return {};
}

Result<std::optional<std::string>> read_optional_string(JsonReader& r) {
  // A null gives an empty optional. Anything else must be a string.
  if (TL_TRY(r.take_null())) return std::optional<std::string>();
  return std::optional<std::string>(TL_TRY(r.read_string()));
}

Result<std::optional<crypto::SecretString>> read_optional_secret(JsonReader& r) {
  if (TL_TRY(r.take_null())) return std::optional<crypto::SecretString>();
  return std::optional<crypto::SecretString>(TL_TRY(r.read_secret_string()));
}

Result<std::vector<std::string>> read_string_list(JsonReader& r) {
  return read_list<std::string>(r, [](JsonReader& jr) { return jr.read_string(); }, true);
}

}  // namespace tarnlink::api
