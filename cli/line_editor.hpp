#pragma once
// The shell's line editor, for a terminal: the line is edited in place
// (arrows, Home/End, Backspace/Delete, Ctrl-A/E/B/F/K/U/W), Up and Down walk
// through the lines typed before, and Tab completes the words that a
// completer proposes. Other output (notifications, from another thread) goes
// through print(), which puts it above the line being typed.
//
// It is our own, a few hundred lines on termios and ANSI sequences, rather
// than GNU readline (GPL, which would bind the MIT-licensed program) or
// libedit (BSD, but one more package to install and a second code path for
// every machine without it).

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <termios.h>

namespace kvcli {

class LineEditor {
public:
    enum class Status { line, none, end };
    // The words that complete `prefix` when it is the word at `word_index`
    // of the line (0 for the first), given the words before it.
    using Completer =
        std::function<std::vector<std::string>(const std::vector<std::string>& before, const std::string& prefix)>;

    // Takes the terminal on `fd` into its raw mode until destroyed. Only for
    // a terminal: usable() tells whether that worked.
    LineEditor(int fd, std::string prompt, Completer completer);
    ~LineEditor();
    LineEditor(const LineEditor&) = delete;
    LineEditor& operator=(const LineEditor&) = delete;

    bool usable() const { return raw_; }

    // Waits at most `wait` for keys; `line` holds the line when one was
    // entered. `end` on Ctrl-D on an empty line, or when the input ends.
    Status next(std::string& line, std::chrono::milliseconds wait);

    // Writes `text` (one or more whole lines) above the line being edited.
    void print(const std::string& text);

    const std::vector<std::string>& history() const { return history_; }

private:
    Status take(std::string& line);  // the keys read so far
    void key(unsigned char c, std::string& line, Status& status);
    void escape_sequence(const std::string& sequence);
    void insert(const std::string& text);
    void erase_before();
    void erase_at();
    void complete();
    void recall(int step);
    void redraw();  // under lock_
    void write_out(const std::string& text);

    const int fd_;
    const std::string prompt_;
    const Completer completer_;
    termios saved_{};
    bool raw_ = false;
    std::mutex lock_;  // the line and the terminal, shared with print()
    std::string buffer_;
    size_t cursor_ = 0;  // a byte offset, always at the start of a character
    std::vector<std::string> history_;
    size_t recalled_ = 0;  // index in history_; history_.size() for the new line
    std::string draft_;    // the new line, kept while the history is walked
    std::string keys_;     // bytes read but not yet taken (a sequence cut in two)
    bool ended_ = false;
};

}  // namespace kvcli
