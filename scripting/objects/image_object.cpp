// The image object: a picture file's size, and scaled copies of it written to
// a file or into the response, optionally kept in a cache folder beside it.
#include "core/format.h"
#include "core/text.h"
#include "core/trace.h"
#include "core/tree_root.h"
#include "platform/image/image.h"
#include "scripting/objects/object_support.h"
#include "scripting/objects/script_objects.h"
#include "server/server_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace scripting::objects {

namespace {

// The interface the image object implements adds nothing to idispatch_i; its members come from
// iimage_type, which is found in the type library by iid_iimage.
struct iimage_i : idispatch_i {};
constexpr guid iid_iimage{
    0xE35F02DC, 0x47D7, 0x4FB4, {0x9F, 0x81, 0x91, 0x72, 0x1E, 0xFB, 0x3E, 0x0A}};

// Load, scale and store failures reach the trace only through here, and only at trace level 2 or
// above; the script sees just a false or zero result.
void trace2(const std::wstring& text) {
    if (trace_level() >= 2) cl::trace_out.write_w(text);
}

// The extension with its dot ("" when the name has none).
std::wstring extension_of(const std::wstring& file) {
    // Only a dot after the last slash counts: "pics/cat.png" gives ".png", "x.tar.gz" gives ".gz",
    // and "a.b/c" gives "" because that dot lies in a folder name.
    const std::size_t slash = file.rfind(L'/');
    const std::size_t dot = file.rfind(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return L"";
    return file.substr(dot);
}

// A picture or cached copy is opened beneath the tree's root when it lies in
// the tree, and judged and read through that one descriptor: a link swapped
// in on its path cannot lead the read outside the tree.
struct opened_file {
    // Holds -1 when the open failed or the file was refused; otherwise the destructor closes it.
    int fd = -1;
    int error = 0; // errno of a failed open or a refused file
    // Filled by fstat after a successful open; stays zeroed when fstat fails.
    struct stat st {};
    explicit opened_file(const std::string& path, int flags = O_RDONLY) {
        fd = cl::open_tree_file(path, flags);
        if (fd < 0) {
            error = errno;
        } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            // Anything but a regular file is refused. A folder reports EISDIR, which read_all maps
            // to file_not_found; anything else, including a failed fstat with its zeroed st,
            // reports EINVAL.
            error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            ::close(fd);
            fd = -1;
        }
    }
    ~opened_file() {
        if (fd >= 0) ::close(fd);
    }
    // Copying is deleted so that the descriptor is closed exactly once.
    opened_file(const opened_file&) = delete;
    opened_file& operator=(const opened_file&) = delete;
};

// Only metadata is needed here, so the file is opened with O_PATH; returns false when the file is
// missing or is not a regular file.
bool modified_time(const std::string& path, struct timespec& out) {
    const opened_file f(path, O_PATH);
    if (f.fd < 0) return false;
    out = f.st.st_mtim;
    return true;
}

// Views the bytes without copying, so the view is valid only while the vector lives unchanged.
std::string_view as_text(const std::vector<uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// True only when a is strictly later than b, comparing seconds first and then nanoseconds; equal
// times give false, so a copy stamped at the same instant as its picture still counts as fresh.
bool newer(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A cache folder is named relative to the image's folder and stays below it.
bool safe_cache_path(const std::wstring& p) {
    // Empty and absolute paths are refused. Each slash-separated segment, including an empty one
    // after a trailing slash, is then compared with exactly "..": "cache/" and "small_" pass,
    // "cache/../x" fails, and "..x" passes because only whole segments count.
    if (p.empty() || p[0] == L'/') return false;
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find(L'/', start);
        if (end == std::wstring::npos) end = p.size();
        if (p.compare(start, end - start, L"..") == 0) return false;
        start = end + 1;
    }
    return p.find(L'\0') == std::wstring::npos;
}

// The whole file; false with *st set (an image status) when it cannot be read.
bool read_all(const std::string& path, std::vector<uint8_t>& out, int* st) {
    // The size is taken by fstat on the same descriptor that is then read, so both belong to one
    // file.
    const opened_file f(path);
    // A missing file, a missing folder on the way, or a folder in place of the file all give
    // file_not_found; any other failure gives generic_error.
    if (f.fd < 0) {
        *st = f.error == ENOENT || f.error == ENOTDIR || f.error == EISDIR ? image::file_not_found
                                                                           : image::generic_error;
        return false;
    }
    // Files above image::max_file_size are refused before anything is allocated, and are reported
    // as out_of_memory.
    if (f.st.st_size > image::max_file_size) {
        *st = image::out_of_memory;
        return false;
    }
    out.resize(static_cast<std::size_t>(f.st.st_size));
    std::size_t got = 0;
    // read may return fewer bytes than asked, so it loops. EINTR retries, while an error or end of
    // file stops the loop, the vector is cut to what arrived, and the result is still true.
    while (got < out.size()) {
        const ssize_t r = ::read(f.fd, out.data() + got, out.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return true;
}

// One script image object: it keeps the picture's path, the response it may stream into and the
// path check, and decodes the picture on first need.
class image_obj final : public automation::idispatch<iimage_i> {
  public:
    image_obj(std::wstring file, std::shared_ptr<image_response> response, path_check allowed)
        : file_(std::move(file)), response_(std::move(response)), allowed_(std::move(allowed)) {
        // create_image_object registers iimage_type before constructing, so the table is in the
        // library when it is looked up here.
        load_type_info(program_type_library(), iid_iimage);
    }

    // Both sizes load the picture on first use and answer 0 when it cannot be read or decoded.
    int width() { return load() ? bitmap_->width() : 0; }
    int height() { return load() ? bitmap_->height() : 0; }
    // The content type follows the picture's extension, and render encodes with that same
    // extension, so the two agree.
    void set_response_type() {
        if (response_)
            response_->set_content_type(
                response_->content_type_from_ext(cl::utf16_to_utf8(extension_of(file_))));
    }
    // Values 1 to 7 are kept and anything else becomes 0; the mode is handed unchanged to
    // bitmap::scaled.
    void set_mode(int32_t m) { mode_ = (m >= 1 && m <= 7) ? m : 0; }
    // With the bitmap dropped and tried_ cleared, the next size query or render reads and decodes
    // the file again, which also retries a load that failed.
    void unload() {
        bitmap_.reset();
        tried_ = false;
    }

    // Renders into the file (to_response false) or the response; result true on success.
    hresult render(const variant& vw, const variant& vh, const std::wstring& target,
                   const std::wstring& cache_path, bool to_response, bool* ok) {
        *ok = false;
        int32_t w = 0, h = 0;
        // Sizes that do not convert to 32-bit integers give e_invalidarg, the only failure render
        // passes back to the script as an error.
        if (failed(to_i4(vw, w)) || failed(to_i4(vh, h))) return e_invalidarg;
        // Zero counts as "not given", like any negative value.
        if (w == 0) w = -1;
        if (h == 0) h = -1;
        // The picture, and the target when writing a file, must pass the path check; a refusal is
        // traced with status 2 and answered s_ok with *ok false.
        if (!allowed(file_) || (!to_response && !allowed(target))) {
            trace2(cl::format_wstr(L"Error storing image %? (%?)\n", target, 2));
            return s_ok;
        }
        const std::wstring ext = extension_of(file_);
        const std::string ext8 = cl::utf16_to_utf8(ext);

        std::string cache_file;
        if (!cache_path.empty()) {
            // The cache name joins the picture's folder, the cache path, the name without its
            // extension, the sizes and the extension: "pics/cat.png" with cache "cache/", width
            // 200 and height 0 gives "pics/cache/cat_200_-1.png", because 0 has already become -1.
            const std::size_t slash = file_.rfind(L'/');
            const std::wstring dir = slash == std::wstring::npos ? L"" : file_.substr(0, slash + 1);
            std::wstring base = slash == std::wstring::npos ? file_ : file_.substr(slash + 1);
            if (!ext.empty()) base.resize(base.size() - ext.size());
            // The cache path is put in front of the name as it is: "cache/"
            // names a folder, "small_" a prefix beside the picture.
            const std::wstring name =
                cl::format_wstr(L"%?%?%?_%?_%?%?", dir, cache_path, base, w, h, ext);
            // The cache path may be neither absolute nor climb with "..", and the joined name must
            // still pass the path check.
            if (!safe_cache_path(cache_path) || !allowed(name)) {
                trace2(cl::format_wstr(L"Error storing image %? (%?)\n", name, 2));
                return s_ok;
            }
            cache_file = cl::utf16_to_utf8(name);
            // A cached copy serves while it is not older than its picture.
            struct timespec src_time {
            }, cache_time{};
            // Both times must be readable and the picture no newer than the copy. Otherwise, or
            // when reading the copy fails, the picture is scaled afresh and the copy is rewritten.
            if (modified_time(cache_file, cache_time) &&
                modified_time(cl::utf16_to_utf8(file_), src_time) && !newer(src_time, cache_time)) {
                std::vector<uint8_t> bytes;
                int read_status = image::ok;
                if (read_all(cache_file, bytes, &read_status)) {
                    *ok = deliver(bytes, target, to_response, ext8);
                    return s_ok;
                }
            }
            std::error_code ec;
            // Creates any missing folders for the copy; errors are dropped into ec, and a failed
            // write later is only traced.
            std::filesystem::create_directories(std::filesystem::path(cache_file).parent_path(),
                                                ec);
        }

        // A picture that fails to load leaves *ok false; load has already traced why.
        if (!load()) return s_ok;
        int nw = w, nh = h;
        const int sw = bitmap_->width(), sh = bitmap_->height();
        // With neither size given the original size is kept, and with both given they are used as
        // they stand. With one given, that number bounds the longer side: 800x600 with width 200
        // scales by 200/800 to 200x150, and 600x800 with width 200 scales to 150x200.
        if (w < 0 && h < 0) {
            nw = sw;
            nh = sh;
        } else if (w < 0 || h < 0) {
            const double n = w < 0 ? h : w;
            const double ratio = sh < sw ? n / sw : n / sh;
            nw = static_cast<int>(sw * ratio);
            nh = static_cast<int>(sh * ratio);
            // Truncation can make a thin side 0, so each side is at least 1: 1000x10 with width 50
            // gives 50x0, which is raised to 50x1.
            if (nw == 0) nw = 1;
            if (nh == 0) nh = 1;
        }
        int st = image::ok;
        // The scaled copy is a new bitmap, so bitmap_ stays whole for later renders at other
        // sizes.
        std::unique_ptr<image::bitmap> scaled = bitmap_->scaled(nw, nh, mode_, &st);
        if (!scaled) {
            trace2(cl::format_wstr(L"Error drawing image %?:%? (%?)\n", nw, nh, st));
            return s_ok;
        }
        std::vector<uint8_t> bytes;
        st = scaled->encode(ext8, bytes);
        if (st != image::ok) {
            trace2(cl::format_wstr(L"Error storing image %? (%?)\n", to_response ? file_ : target,
                                   st));
            return s_ok;
        }
        // A failed cache write is traced with status 1 but does not stop delivery of the freshly
        // scaled bytes.
        if (!cache_file.empty() && !cl::replace_tree_file(cache_file, as_text(bytes)))
            trace2(cl::format_wstr(L"Error storing image %? (%?)\n", cl::utf8_to_utf16(cache_file),
                                   1));
        *ok = deliver(bytes, target, to_response, ext8);
        return s_ok;
    }

  private:
    // An empty check allows every path.
    bool allowed(const std::wstring& path) const { return !allowed_ || allowed_(path); }

    // tried_ makes the read and decode happen once per load, so a missing or broken picture is not
    // read again on each call until unload.
    bool load() {
        if (!tried_) {
            tried_ = true;
            int st = image::ok;
            std::vector<uint8_t> bytes;
            if (read_all(cl::utf16_to_utf8(file_), bytes, &st))
                bitmap_ = image::bitmap::decode(bytes, &st);
            if (!bitmap_) trace2(cl::format_wstr(L"Error loading image %? (%?)\n", file_, st));
        }
        return bitmap_ != nullptr;
    }

    bool deliver(const std::vector<uint8_t>& bytes, const std::wstring& target, bool to_response,
                 const std::string& ext) {
        // Streaming needs a response; without one the result is false.
        if (to_response) return response_ && response_->write_response(bytes);
        // Written as a whole through a temporary file, as every file we replace.
        if (cl::replace_tree_file(cl::utf16_to_utf8(target), as_text(bytes))) return true;
        // A failed write to the target is traced with status 1 and answered false.
        trace2(cl::format_wstr(L"Error storing image %? (%?)\n", target, 1));
        (void)ext;
        return false;
    }

    std::wstring file_;
    std::shared_ptr<image_response> response_;
    path_check allowed_;
    // Null before the first load, after unload, or when loading failed.
    std::unique_ptr<image::bitmap> bitmap_;
    bool tried_ = false;
    // The interpolation mode used for scaling until a script sets interpolation_mode.
    int mode_ = 2;
};

image_obj* image_of(idispatch_i* d) {
    return self_as<image_obj, iimage_i>(d);
}

hresult m_width(idispatch_i* d, uint16_t, dispparams&, variant* r, excepinfo*) {
    *r = variant::from_i4(image_of(d)->width());
    return s_ok;
}
hresult m_height(idispatch_i* d, uint16_t, dispparams&, variant* r, excepinfo*) {
    *r = variant::from_i4(image_of(d)->height());
    return s_ok;
}
// Implements save(name, width, height): absent sizes count as 0, which keeps the original size,
// and the result is true only when the file was written.
hresult m_save(idispatch_i* d, uint16_t, dispparams& p, variant* r, excepinfo*) {
    std::wstring name;
    hresult hr = to_text(p.arg(0), name);
    if (failed(hr)) return hr;
    bool ok = false;
    variant none = variant::from_i4(0);
    hr = image_of(d)->render(p.count() > 1 ? p.arg(1) : none, p.count() > 2 ? p.arg(2) : none, name,
                             L"", false, &ok);
    if (failed(hr)) return hr;
    *r = variant::from_bool(ok);
    return s_ok;
}
// Implements send(width, height, cache): the output goes into the response, and an absent, empty
// or null cache argument means no cache.
hresult m_send(idispatch_i* d, uint16_t, dispparams& p, variant* r, excepinfo*) {
    image_obj* img = image_of(d);
    std::wstring cache;
    if (!missing(p, 2)) {
        const hresult hr = to_text(p.arg(2), cache);
        if (failed(hr)) return hr;
    }
    variant none = variant::from_i4(0);
    // The content type is set before rendering and stays set even if rendering then fails.
    img->set_response_type();
    bool ok = false;
    const hresult hr = img->render(p.count() > 0 ? p.arg(0) : none, p.count() > 1 ? p.arg(1) : none,
                                   L"", cache, true, &ok);
    // The answer is set only on success; e_invalidarg from bad sizes goes back unchanged.
    if (succeeded(hr)) *r = variant::from_bool(ok);
    return hr;
}
hresult m_mode(idispatch_i* d, uint16_t, dispparams& p, variant*, excepinfo*) {
    int32_t m = 0;
    // For a put the value comes last among the arguments.
    if (failed(to_i4(p.arg(p.count() - 1), m))) return e_invalidarg;
    image_of(d)->set_mode(m);
    return s_ok;
}
hresult m_unload(idispatch_i* d, uint16_t, dispparams&, variant*, excepinfo*) {
    image_of(d)->unload();
    return s_ok;
}

// Dispatch ids must be distinct, or register_type_once refuses the whole table.
const type_info iimage_type{iid_iimage,
                            L"iimage",
                            {{0x320, L"width", member_get, 0, 0, m_width},
                             {0x321, L"height", member_get, 0, 0, m_height},
                             {0x322, L"save", member_method, 1, 3, m_save},
                             {0x323, L"send", member_method, 0, 3, m_send},
                             {0x324, L"interpolation_mode", member_put, 1, 1, m_mode},
                             {0x325, L"unload", member_method, 0, 0, m_unload}}};

} // namespace

void register_image_tables() {
    register_type_once(iimage_type);
}

dispatch_ptr create_image_object(const std::wstring& file, std::shared_ptr<image_response> response,
                                 path_check allowed) {
    // Registering here as well means an image can be created before register_object_tables has
    // run; the second call changes nothing.
    register_type_once(iimage_type);
    return dispatch_ptr(new image_obj(file, std::move(response), std::move(allowed)));
}

} // namespace scripting::objects
