// The lines the program and its desktop helper exchange: one message a line,
// fields separated by tabs. A field may hold any text: backslash, tab, line
// feed and carriage return travel escaped, so a menu text or a balloon can
// never split a message or start a new one.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace gui::wire {

// The longest line either side accepts; a longer one is refused whole.
constexpr size_t max_line = 256 * 1024;

std::string encode(const std::vector<std::string>& fields);
// False for a line that is too long or holds an escape that does not exist
// (a backslash before anything but \, t, n or r, or at the end).
bool decode(std::string_view line, std::vector<std::string>& fields);

// Collects bytes and hands out complete lines. A line longer than max_line
// is dropped up to its end and counted, never kept growing.
class line_reader {
  public:
    void feed(std::string_view bytes);
    bool next(std::string& line);
    size_t dropped() const { return dropped_; }

  private:
    std::string buf_;
    std::vector<std::string> ready_;
    size_t dropped_ = 0;
    bool skipping_ = false;
};

} // namespace gui::wire
