/*
 * Turns a list of text fields into one tab-separated line ending in a line feed and back again.
 * Backslash, tab, line feed and carriage return are escaped so they can sit inside a field.
 * line_reader comes before decode: it buffers partial input until a line feed arrives and throws
 * away any line that would grow past max_line.
 */
#include "platform/gui/desktop_wire.h"

namespace gui::wire {

std::string encode(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '\t';
        for (char c : fields[i]) {
            switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
            }
        }
    }
    // An empty vector and a vector holding one empty field both encode as a bare line feed, and
    // that decodes as one empty field.
    out += '\n';
    return out;
}

bool decode(std::string_view line, std::vector<std::string>& fields) {
    fields.clear();
    if (line.size() > max_line) return false;
    // The length check above counts the line feed, so max_line bytes followed by a line feed are
    // refused.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    fields.emplace_back();
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
            continue;
        }
        if (c != '\\') {
            fields.back() += c;
            continue;
        }
        // A backslash must be followed by one of the four escape letters; a trailing one fails the
        // whole line.
        if (++i == line.size()) return false;
        switch (line[i]) {
        case '\\':
            fields.back() += '\\';
            break;
        case 't':
            fields.back() += '\t';
            break;
        case 'n':
            fields.back() += '\n';
            break;
        case 'r':
            fields.back() += '\r';
            break;
        default:
            return false;
        }
    }
    return true;
}

void line_reader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t nl = bytes.find('\n');
        const std::string_view part = bytes.substr(0, nl);
        if (!skipping_) {
            // For example, 200 KiB already buffered plus a 100 KiB part exceeds 256 KiB. The
            // buffer is dropped and every byte up to the next line feed is skipped. A line of
            // exactly max_line bytes is kept.
            if (buf_.size() + part.size() > max_line) {
                buf_.clear();
                skipping_ = true;
                ++dropped_;
            } else {
                buf_.append(part);
            }
        }
        if (nl == std::string_view::npos) return;
        if (!skipping_) ready_.push_back(std::move(buf_));
        // A moved-from string is valid but not guaranteed empty, so it is cleared here. Skipping
        // always ends at a line feed.
        buf_.clear();
        skipping_ = false;
        bytes.remove_prefix(nl + 1);
    }
}

bool line_reader::next(std::string& line) {
    if (ready_.empty()) return false;
    line = std::move(ready_.front());
    ready_.erase(ready_.begin());
    return true;
}

} // namespace gui::wire
