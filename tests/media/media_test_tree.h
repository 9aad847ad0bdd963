// A media folder inside a document root in a fresh temporary folder, and an
// access rule like the web server's: MIME types by extension, and a folder
// named "private" refused.
#pragma once
#include "core/text.h"
#include "media/media_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace media_test {

namespace fs = std::filesystem;

// Any path containing /private/ is refused and directories are allowed; a file's MIME type comes
// from the text after its last dot. A path with no dot gives npos + 1 = 0, so the whole path is
// taken as the extension and ends as text/plain.
class extension_access : public media::media_access {
  public:
    bool allowed(const std::wstring& url_path, bool is_directory, std::string* mime) override {
        if (url_path.find(L"/private/") != std::wstring::npos) return false;
        if (is_directory) return true;
        const std::string p = cl::utf16_to_utf8(url_path);
        const std::string ext = p.substr(p.rfind('.') + 1);
        if (ext == "mp3")
            *mime = "audio/mpeg";
        else if (ext == "jpg")
            *mime = "image/jpeg";
        else if (ext == "wav")
            *mime = "audio/wav";
        else if (ext == "mkv")
            *mime = "video/x-matroska";
        else if (ext == "xyz")
            *mime = "video/x-unknown";
        else
            *mime = "text/plain";
        return true;
    }
};

class media_tree : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The name joins process id, suite and test so that runs and tests never share a tree; the
        // removal below clears anything an earlier run left behind.
        base_ = fs::temp_directory_path() / ("tq_media_" + std::to_string(::getpid()) + "_" +
                                             info->test_suite_name() + "_" + info->name());
        fs::remove_all(base_);
        fs::create_directories(base_ / "pub" / "media");
        store_.set_folders((base_ / "pub" / "media").wstring() + L"/",
                           (base_ / "pub").wstring() + L"/");
        // The store keeps a pointer to access_, which is declared before store_ and so is
        // destroyed after it.
        store_.set_access(&access_);
    }
    void TearDown() override {
        // The store is stopped before its files are removed.
        store_.stop();
        fs::remove_all(base_);
    }
    // A file below the media folder (folders made as needed).
    void put(const std::string& rel, const std::string& content = "") {
        const fs::path p = base_ / "pub" / "media" / fs::u8path(rel);
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the next store update.
        std::ofstream(p, std::ios::binary) << content;
    }
    fs::path media(const std::string& rel = "") const {
        return base_ / "pub" / "media" / fs::u8path(rel);
    }
    // Waits (bounded) until the condition holds.
    static bool eventually(const std::function<bool()>& f) {
        // Up to 1000 tries 20 ms apart, about 20 s in all, with one last check after them.
        for (int i = 0; i < 1000; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return f();
    }

    fs::path base_;
    extension_access access_;
    media::media_store store_;
};

} // namespace media_test
