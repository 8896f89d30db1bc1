// Reads the font configuration and the font caches on a thread of their own while the program starts.
// The toolkit reads them on the GUI thread the first time a window lays out its text, which comes before
// the window can show its first picture: read here first, the toolkit finds them loaded. The library
// keeps one configuration for the process, and of two threads that set it up at once one simply drops
// its own.
#pragma once

#include <thread>

namespace player {

class FontPreload {
public:
    FontPreload();
    // Joins the thread.
    ~FontPreload();
    FontPreload(const FontPreload&) = delete;
    FontPreload& operator=(const FontPreload&) = delete;

    // Returns once the reading has ended.
    void Wait();

private:
    std::thread thread_;
};

}  // namespace player
