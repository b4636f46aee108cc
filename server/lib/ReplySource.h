#pragma once
// A management reply made as its peer takes it. The front end asks for the
// next pieces only when what it holds of the reply runs low, on a reply
// builder's thread (never the thread that serves every connection), so a
// reply of hundreds of megabytes costs a connection a window of text, not
// the whole of it.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

namespace rrm {

class ReplySource {
public:
    virtual ~ReplySource() = default;
    // Appends the reply's next pieces to `out`, until at least `bytes` were
    // appended (a piece is not cut, so it may be more) or the reply is
    // complete; true while more is to come. Pieces that read a domain's
    // state take its worker's lock for the time they copy it.
    virtual bool more(std::string& out, std::size_t bytes) = 0;
};

// A reply made whole by its handler (a malloc'd text): yielded at once.
class WholeReply : public ReplySource {
public:
    // Takes the text, which must not be null.
    explicit WholeReply(char* text) : text_(text) {}
    bool more(std::string& out, std::size_t) override
    {
        if (text_)
            out.append(text_.get());
        text_.reset();
        return false;
    }

private:
    struct FreeText {
        void operator()(char* text) const { std::free(text); }
    };
    std::unique_ptr<char, FreeText> text_;
};

}  // namespace rrm
