#include "cli/line_editor.hpp"

#include <cerrno>
#include <cstddef>

#include <poll.h>
#include <unistd.h>

namespace kvcli {

namespace {

constexpr size_t history_limit = 500;

bool continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Characters (not bytes) of a UTF-8 text: what the cursor moves over.
size_t characters(const std::string& text, size_t from, size_t to)
{
    size_t n = 0;
    for (size_t i = from; i < to; i++) {
        n += continuation(static_cast<unsigned char>(text[i])) ? 0 : 1;
    }
    return n;
}

std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string::npos) {
            break;
        }
        const size_t end = text.find_first_of(" \t", start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? text.size() : end;
    }
    return words;
}

}  // namespace

LineEditor::LineEditor(int fd, std::string prompt, Completer completer)
    : fd_(fd), prompt_(std::move(prompt)), completer_(std::move(completer))
{
    if (::isatty(fd_) != 1 || ::tcgetattr(fd_, &saved_) != 0) {
        return;
    }
    termios raw = saved_;
    // Keys one at a time and no echo; signals (Ctrl-C) and the output's
    // line ends stay as they were.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw_ = ::tcsetattr(fd_, TCSAFLUSH, &raw) == 0;
    if (raw_) {
        std::lock_guard<std::mutex> guard(lock_);
        redraw();
    }
}

LineEditor::~LineEditor()
{
    if (raw_) {
        write_out("\r\n");
        ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
}

void LineEditor::write_out(const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

void LineEditor::redraw()
{
    std::string out = "\r" + prompt_ + buffer_ + "\x1b[K";
    if (const size_t back = characters(buffer_, cursor_, buffer_.size()); back > 0) {
        out += "\x1b[" + std::to_string(back) + "D";
    }
    write_out(out);
}

void LineEditor::print(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!raw_) {
        write_out(text);
        return;
    }
    // Over the line being typed, then the line again below.
    std::string out = "\r\x1b[K";
    for (const char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    write_out(out);
    redraw();
}

void LineEditor::insert(const std::string& text)
{
    buffer_.insert(cursor_, text);
    cursor_ += text.size();
}

void LineEditor::erase_before()
{
    if (cursor_ == 0) {
        return;
    }
    size_t start = cursor_ - 1;
    while (start > 0 && continuation(static_cast<unsigned char>(buffer_[start]))) {
        start--;
    }
    buffer_.erase(start, cursor_ - start);
    cursor_ = start;
}

void LineEditor::erase_at()
{
    if (cursor_ >= buffer_.size()) {
        return;
    }
    size_t end = cursor_ + 1;
    while (end < buffer_.size() && continuation(static_cast<unsigned char>(buffer_[end]))) {
        end++;
    }
    buffer_.erase(cursor_, end - cursor_);
}

void LineEditor::recall(int step)
{
    if (history_.empty()) {
        return;
    }
    if (recalled_ == history_.size()) {
        draft_ = buffer_;
    }
    if (step < 0 && recalled_ > 0) {
        recalled_--;
    } else if (step > 0 && recalled_ < history_.size()) {
        recalled_++;
    } else {
        return;
    }
    buffer_ = recalled_ == history_.size() ? draft_ : history_[recalled_];
    cursor_ = buffer_.size();
}

void LineEditor::complete()
{
    if (!completer_) {
        return;
    }
    // The word that ends at the cursor, and the words before it.
    size_t start = cursor_;
    while (start > 0 && buffer_[start - 1] != ' ' && buffer_[start - 1] != '\t') {
        start--;
    }
    const std::string prefix = buffer_.substr(start, cursor_ - start);
    const std::vector<std::string> candidates = completer_(words_of(buffer_.substr(0, start)), prefix);
    if (candidates.empty()) {
        write_out("\a");
        return;
    }
    // What every candidate shares beyond the prefix is typed at once; a
    // single candidate is typed whole, with a space after it.
    std::string shared = candidates.front();
    for (const std::string& c : candidates) {
        size_t n = 0;
        while (n < shared.size() && n < c.size() && shared[n] == c[n]) {
            n++;
        }
        shared.resize(n);
    }
    if (candidates.size() == 1) {
        shared += ' ';
    }
    if (shared.size() > prefix.size()) {
        buffer_.replace(start, cursor_ - start, shared);
        cursor_ = start + shared.size();
        return;
    }
    std::string list = "\r\n";
    for (const std::string& c : candidates) {
        list += c + "  ";
    }
    write_out(list + "\r\n");
}

void LineEditor::escape_sequence(const std::string& sequence)
{
    // ESC [ A and ESC O A alike: the terminal's normal and application modes.
    const std::string body = sequence.substr(2);
    if (body == "A") {
        recall(-1);
    } else if (body == "B") {
        recall(1);
    } else if (body == "C") {
        if (cursor_ < buffer_.size()) {
            cursor_++;
            while (cursor_ < buffer_.size() && continuation(static_cast<unsigned char>(buffer_[cursor_]))) {
                cursor_++;
            }
        }
    } else if (body == "D") {
        if (cursor_ > 0) {
            cursor_--;
            while (cursor_ > 0 && continuation(static_cast<unsigned char>(buffer_[cursor_]))) {
                cursor_--;
            }
        }
    } else if (body == "H" || body == "1~" || body == "7~") {
        cursor_ = 0;
    } else if (body == "F" || body == "4~" || body == "8~") {
        cursor_ = buffer_.size();
    } else if (body == "3~") {
        erase_at();
    }
}

void LineEditor::key(unsigned char c, std::string& line, Status& status)
{
    switch (c) {
    case '\r':
    case '\n':
        line = buffer_;
        if (!line.empty() && (history_.empty() || history_.back() != line)) {
            history_.push_back(line);
            if (history_.size() > history_limit) {
                history_.erase(history_.begin());
            }
        }
        buffer_.clear();
        cursor_ = 0;
        recalled_ = history_.size();
        draft_.clear();
        write_out("\r\n");
        status = Status::line;
        return;
    case 0x04:  // Ctrl-D: the end on an empty line, else Delete
        if (buffer_.empty()) {
            ended_ = true;
            status = Status::end;
            return;
        }
        erase_at();
        break;
    case 0x7F:
    case 0x08:
        erase_before();
        break;
    case 0x01:
        cursor_ = 0;
        break;
    case 0x05:
        cursor_ = buffer_.size();
        break;
    case 0x02:
        escape_sequence("\x1b[D");
        break;
    case 0x06:
        escape_sequence("\x1b[C");
        break;
    case 0x10:
        recall(-1);
        break;
    case 0x0E:
        recall(1);
        break;
    case 0x0B:
        buffer_.erase(cursor_);
        break;
    case 0x15:
        buffer_.erase(0, cursor_);
        cursor_ = 0;
        break;
    case 0x17: {  // Ctrl-W: the word before the cursor
        size_t start = cursor_;
        while (start > 0 && buffer_[start - 1] == ' ') {
            start--;
        }
        while (start > 0 && buffer_[start - 1] != ' ') {
            start--;
        }
        buffer_.erase(start, cursor_ - start);
        cursor_ = start;
        break;
    }
    case '\t':
        complete();
        break;
    default:
        if (c >= 0x20) {
            insert(std::string(1, static_cast<char>(c)));
        }
        break;
    }
}

LineEditor::Status LineEditor::next(std::string& line, std::chrono::milliseconds wait)
{
    if (ended_) {
        return Status::end;
    }
    // Keys left by the last read (lines pasted at once) come first.
    if (!keys_.empty()) {
        if (const Status status = take(line); status != Status::none) {
            return status;
        }
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        return Status::none;
    }
    char bytes[256];
    const ssize_t n = ready < 0 ? -1 : ::read(fd_, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) {
        return Status::none;
    }
    if (n <= 0) {
        ended_ = true;
        return Status::end;
    }
    keys_.append(bytes, static_cast<size_t>(n));
    return take(line);
}

LineEditor::Status LineEditor::take(std::string& line)
{
    std::lock_guard<std::mutex> guard(lock_);
    Status status = Status::none;
    size_t at = 0;
    while (at < keys_.size() && status == Status::none) {
        const auto c = static_cast<unsigned char>(keys_[at]);
        if (c != 0x1b) {
            key(c, line, status);
            at++;
            continue;
        }
        // ESC [ parameters final-byte, or ESC O letter; a sequence cut by
        // the read waits for the rest.
        if (at + 1 >= keys_.size()) {
            break;
        }
        size_t end = at + 2;
        if (keys_[at + 1] == '[') {
            while (end < keys_.size() && (keys_[end] < 0x40 || keys_[end] > 0x7E)) {
                end++;
            }
        } else if (keys_[at + 1] != 'O') {
            at++;  // ESC and a key (Alt): the key alone
            continue;
        }
        if (end >= keys_.size()) {
            break;
        }
        escape_sequence(keys_.substr(at, end + 1 - at));
        at = end + 1;
    }
    keys_.erase(0, at);
    if (status != Status::end) {
        redraw();  // the line as edited, or the new empty one
    }
    return status;
}

}  // namespace kvcli
