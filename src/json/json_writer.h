// The one writer of the launcher's JSON text: every document it writes, from
// a tree or streamed from a parsed database, comes out in the same form.
// Members one per line, nested levels indented by two spaces, "{}" and "[]"
// for empty containers, strings as UTF-8 with only the quote, the backslash
// and the control characters escaped (\b \f \n \r \t, otherwise \u00XX),
// integers as integers, and doubles in the shortest form that reads back as
// the same double, always with a fraction or an exponent.
#ifndef KESTRUNE_JSON_JSON_WRITER_H_
#define KESTRUNE_JSON_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kestrune {

// Where a streaming writer hands its text on, a buffer at a time: the file
// being written (files/json_document.cc).
class JsonSink {
 public:
  // Takes `text`; `more` tells whether more is to follow. Fails with a
  // LaunchError naming the file.
  virtual void take(std::string_view text, bool more) = 0;

 protected:
  JsonSink() = default;
  ~JsonSink() = default;
  JsonSink(const JsonSink&) = default;
  JsonSink& operator=(const JsonSink&) = default;
};

class JsonWriter {
 public:
  // Keeps the text in memory, for text(); `path` names it in failures.
  explicit JsonWriter(std::string path = "the document");
  // Streams the text into `sink` through a buffer: `path` names the
  // document in failures.
  JsonWriter(JsonSink& sink, std::string path);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // The caller gives each object's keys once each, in ascending byte order,
  // and a value after every key. A container opened beyond kMaxJsonDepth
  // levels, or a string that is not UTF-8, fails with a LaunchError naming
  // the file and quoting nothing of the text.
  void beginObject();
  void key(std::string_view name);
  void endObject();
  void beginArray();
  void endArray();
  void string(std::string_view text);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void number(double value);
  void boolean(bool value);
  void null();
  // A whole tree: its objects' keys are already unique and in byte order.
  void value(const Json& tree);

  // Ends the text with a newline and hands the rest of the buffer on.
  void finish();
  // The text so far (the in-memory writer).
  std::string text() const { return {buffer_.get(), size_}; }

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newLine(bool comma);
  void escaped(std::string_view text);
  void separator();
  // Room for `n` more bytes at the end of the text, flushing or growing.
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) makeRoom(n);
    return buffer_.get() + size_;
  }
  void makeRoom(std::size_t n);
  void put(const char* bytes, std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  void flush(bool more);
  [[noreturn]] void failNotUtf8() const;

  // The text not yet handed on: a plain buffer, so that each piece costs a
  // copy and no bookkeeping of a string's.
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  JsonSink* sink_ = nullptr;
  std::string path_;
  // Per open container, how many members or elements it has so far.
  std::vector<std::size_t> counts_;
  bool after_key_ = false;
};

namespace document {

// The sentences of the writer's refusals, naming the file.
[[noreturn]] void failTooDeep(const std::string& path);

}  // namespace document
}  // namespace kestrune

#endif  // KESTRUNE_JSON_JSON_WRITER_H_
