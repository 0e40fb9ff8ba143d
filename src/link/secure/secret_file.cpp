#include "link/secure/secret_file.h"

#include "link/secure/secure_error.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zansecure {

namespace {
std::string sys_error(const std::string& what, const std::filesystem::path& p) {
    return what + " " + p.string() + ": " + std::strerror(errno);
}

// Closes the descriptor and removes the temporary file unless committed.
class TempFile {
public:
    explicit TempFile(std::filesystem::path folder, const std::string& name) {
        std::string tmpl = (folder / ("." + name + ".tmp-XXXXXX")).string();
        fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd_ < 0) throw SecureError(sys_error("cannot create a temporary file in", folder));
        path_ = tmpl;
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    void close_fd() {
        if (::close(fd_) != 0) {
            fd_ = -1;
            throw SecureError(sys_error("cannot close", path_));
        }
        fd_ = -1;
    }
    void committed() { committed_ = true; }

private:
    int fd_ = -1;
    std::string path_;
    bool committed_ = false;
};
} // namespace

SecretBytes::~SecretBytes() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::string SecretBytes::reveal_hex() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes_.size() * 2);
    for (std::uint8_t b : bytes_) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

void ensure_private_folder(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) throw SecureError(sys_error("cannot inspect folder", dir));
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw SecureError(sys_error("cannot create folder", dir));
        if (::chmod(dir.c_str(), 0700) != 0) throw SecureError(sys_error("cannot set the mode of folder", dir));
        return;
    }
    if (!S_ISDIR(st.st_mode)) throw SecureError("not a folder: " + dir.string());
    const bool ours = st.st_uid == ::geteuid();
    const bool shared = (st.st_mode & S_ISVTX) != 0;
    if (ours && !shared && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        throw SecureError(sys_error("cannot set the mode of folder", dir));
}

void write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    ensure_private_folder(folder);
    TempFile tmp(folder, path.filename().string());
    if (::fchmod(tmp.fd(), 0600) != 0) throw SecureError(sys_error("cannot set the mode of", tmp.path()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(tmp.fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SecureError(sys_error("cannot write", tmp.path()));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(tmp.fd()) != 0) throw SecureError(sys_error("cannot flush", tmp.path()));
    tmp.close_fd();
    if (::rename(tmp.path().c_str(), path.c_str()) != 0) throw SecureError(sys_error("cannot replace", path));
    tmp.committed();
}

SecretBytes read_secret_file(const std::filesystem::path& path, std::size_t max_bytes) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw SecureError("cannot open " + path.string() + ": " + ec.message());
    if (size > max_bytes) throw SecureError(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SecureError("cannot open " + path.string() + ": " + std::strerror(errno));
    // Sized once, so no partial copy of the key is left behind by a reallocation.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        throw SecureError("cannot read " + path.string());
    }
    return SecretBytes(std::move(bytes));
}

} // namespace zansecure
