#include "json/indexed_document.h"

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "base/json.h"
#include "json/byte_scan.h"

namespace kestrune {

namespace {

unsigned hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

unsigned hex4(const char* p) {
  return (hexDigit(p[0]) << 12) | (hexDigit(p[1]) << 8) |
         (hexDigit(p[2]) << 4) | hexDigit(p[3]);
}

// Writes `code` as UTF-8 at `out`; returns where it ends.
char* utf8(char* out, std::uint32_t code) {
  auto byte = [](std::uint32_t b) { return static_cast<char>(b); };
  if (code < 0x80) {
    *out++ = byte(code);
  } else if (code < 0x800) {
    *out++ = byte(0xC0 | (code >> 6));
    *out++ = byte(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = byte(0xE0 | (code >> 12));
    *out++ = byte(0x80 | ((code >> 6) & 0x3F));
    *out++ = byte(0x80 | (code & 0x3F));
  } else {
    *out++ = byte(0xF0 | (code >> 18));
    *out++ = byte(0x80 | ((code >> 12) & 0x3F));
    *out++ = byte(0x80 | ((code >> 6) & 0x3F));
    *out++ = byte(0x80 | (code & 0x3F));
  }
  return out;
}

}  // namespace

// The scan over validated text: every token is known to be well formed, so
// it is read, not checked.
class IndexedScanner {
 public:
  explicit IndexedScanner(IndexedDocument& document)
      : document_(document), text_(document.text_) {}

  void scan(std::size_t size) {
    std::size_t p = skip(0);
    std::vector<std::uint32_t>& open = open_;
    open.reserve(kMaxJsonDepth + 1);
    for (;;) {
      // A value starts at `p`.
      const char c = text_[p];
      if (c == '{' || c == '[') {
        open.push_back(static_cast<std::uint32_t>(entries().size()));
        push(p, 0);
        p = skip(p + 1);
        if (text_[p] == '}' || text_[p] == ']') {
          p = close(p);
        } else {
          if (c == '{') p = key(p);
          continue;
        }
      } else if (c == '"') {
        p = string(p);
      } else if (c == 't' || c == 'n') {
        push(p, 0);
        p += 4;
      } else if (c == 'f') {
        push(p, 0);
        p += 5;
      } else {
        p = number(p);
      }
      // After a value: a separator, or the ends of containers.
      for (;;) {
        if (open.empty()) return;
        p = skip(p);
        if (p >= size) return;  // cannot happen after validation
        if (text_[p] == ',') {
          p = skip(p + 1);
          if (text_[entries()[open.back()].offset] == '{') p = key(p);
          break;
        }
        p = close(p);
      }
    }
  }

 private:
  std::vector<IndexedDocument::Entry>& entries() { return document_.entries_; }

  void push(std::size_t offset, std::uint32_t aux) {
    entries().push_back({static_cast<std::uint32_t>(offset), aux});
  }

  // Skips white space, a word at a time. Outside strings the validated
  // text holds no other byte below '!' and none from 0x80 up, so the first
  // such byte ends the space. A word read at the text's end stays within
  // its padding.
  std::size_t skip(std::size_t p) const {
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    constexpr std::uint64_t kBelowBang = 0x5F5F5F5F5F5F5F5F;  // 0x80 - '!'
    for (;;) {
      std::uint64_t word = 0;
      std::memcpy(&word, text_ + p, sizeof word);
      // The high bit of each byte from '!' up; a carry only runs into
      // later bytes, past the first one that counts.
      const std::uint64_t token = ((word + kBelowBang) | word) & kHigh;
      if (token != 0) {
        return p + static_cast<std::size_t>(std::countr_zero(token) / 8);
      }
      p += sizeof word;
    }
  }

  // Closes the innermost container at the bracket at `p`.
  std::size_t close(std::size_t p) {
    entries()[open_.back()].aux = static_cast<std::uint32_t>(entries().size());
    open_.pop_back();
    return p + 1;
  }

  // Reads the key at `p` and its colon; returns where its value starts.
  std::size_t key(std::size_t p) {
    p = skip(string(p));
    return skip(p + 1);
  }

  // Reads the string whose opening quote is at `p`, unescaping it in place;
  // returns where it ends.
  std::size_t string(std::size_t p) {
    char* const start = text_ + p + 1;
    const char* in = bytes::nextQuoteOrBackslash(start);
    char* out = const_cast<char*>(in);
    while (*in != '"') {
      if (*in != '\\') {
        *out++ = *in++;
        continue;
      }
      const char escaped = in[1];
      in += 2;
      switch (escaped) {
        case 'b':
          *out++ = '\b';
          break;
        case 'f':
          *out++ = '\f';
          break;
        case 'n':
          *out++ = '\n';
          break;
        case 'r':
          *out++ = '\r';
          break;
        case 't':
          *out++ = '\t';
          break;
        case 'u': {
          std::uint32_t code = hex4(in);
          in += 4;
          if (code >= 0xD800 && code <= 0xDBFF) {
            // The second half follows, as the validation made sure.
            const std::uint32_t low = hex4(in + 2);
            in += 6;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          out = utf8(out, code);
          break;
        }
        default:  // '"', '\\' and '/' stand for themselves
          *out++ = escaped;
          break;
      }
    }
    push(p, static_cast<std::uint32_t>(out - start));
    return static_cast<std::size_t>(in - text_) + 1;
  }

  // Reads the number at `p` as the document reader does: an integer where
  // it fits 64 bits, a double otherwise. Returns where it ends.
  std::size_t number(std::size_t p) {
    const char* const first = text_ + p;
    const char* last = first;
    bool negative = false;
    if (*last == '-') {
      negative = true;
      ++last;
    }
    std::uint64_t magnitude = 0;
    bool fits = true;
    for (; *last >= '0' && *last <= '9'; ++last) {
      const auto digit = static_cast<std::uint64_t>(*last - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) fits = false;
      magnitude = magnitude * 10 + digit;
    }
    const bool integral = *last != '.' && *last != 'e' && *last != 'E';
    if (integral && fits) {
      constexpr std::uint64_t kInt64Max = INT64_MAX;
      if (!negative && magnitude <= kInt64Max) {
        return value(p, IndexedDocument::kInt64, magnitude, last);
      }
      if (!negative) {
        return value(p, IndexedDocument::kUint64, magnitude, last);
      }
      if (magnitude <= kInt64Max + 1) {
        return value(p, IndexedDocument::kInt64, ~magnitude + 1, last);
      }
    }
    while ((*last >= '0' && *last <= '9') || *last == '.' || *last == 'e' ||
           *last == 'E' || *last == '+' || *last == '-') {
      ++last;
    }
    double parsed = 0;
    const auto [end, error] = std::from_chars(first, last, parsed);
    if (error == std::errc::result_out_of_range) {
      // Beyond a double's range at the small end (the validation refused
      // the large one): the reader's strtod value.
      const std::string token(first, last);
      parsed = std::strtod(token.c_str(), nullptr);
    }
    return value(p, IndexedDocument::kDouble,
                 std::bit_cast<std::uint64_t>(parsed), last);
  }

  std::size_t value(std::size_t p, IndexedDocument::Kind kind,
                    std::uint64_t bits, const char* end) {
    push(p, kind);
    entries().push_back({static_cast<std::uint32_t>(bits),
                         static_cast<std::uint32_t>(bits >> 32)});
    return static_cast<std::size_t>(end - text_);
  }

  IndexedDocument& document_;
  char* text_;
  std::vector<std::uint32_t> open_;
};

IndexedDocument::IndexedDocument(platform::PageBuffer text, std::size_t size,
                                 std::size_t entries)
    : buffer_(std::move(text)), text_(buffer_.data()) {
  entries_.reserve(entries);
  if (size == 0) return;
  IndexedScanner(*this).scan(size);
}

}  // namespace kestrune
