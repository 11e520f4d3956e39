// Files as the class cache uses them, one implementation per platform
// (files_posix.cpp, files_windows.cpp). Paths are given in the cache's own
// form, with '/' between segments (on Windows: UTF-8, as rootFromProperty
// gives the root and the VM's modified UTF-8 gives class names), and are
// turned into the platform's native form here. Failures come back with the system's error number
// (errno on POSIX; the Windows errors are mapped onto the errno values) so the caller can name the
// reason; nothing here prints or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace files {

// An open file, closed when the owner goes.
class File {
  public:
    File() = default;
    ~File() { close(); }
    File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID; }
    File& operator=(File&& other) noexcept {
        if (this != &other) adopt(other.release());
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const { return handle_ != INVALID; }
    // Closes now; false (and errno set) when the system reports an error,
    // which on network file systems can be a write that failed late.
    bool close();

    // The native handle: a file descriptor, or a Windows HANDLE.
    intptr_t handle() const { return handle_; }
    void adopt(intptr_t handle) {
        close();
        handle_ = handle;
    }

  private:
    intptr_t release() {
        const intptr_t handle = handle_;
        handle_ = INVALID;
        return handle;
    }

    static constexpr intptr_t INVALID = -1;
    intptr_t handle_ = INVALID;
};

enum class OpenStatus {
    Opened,      // a regular file, open for reading; its size is known
    Missing,     // no such file, or a directory on the way is missing
    NotRegular,  // a FIFO, socket or device: never opened for reading
    Directory,   // a directory where the file should be
    Busy,        // Windows: the file is being replaced or is locked just now
    Failed,      // any other error; *error holds it
};

// Opens a file for reading without ever waiting (a FIFO does not block the
// caller) and takes its size from the open file. On Opened, *file and *size
// are set; on Failed, *error.
OpenStatus openForReading(const char* path, File* file, uint64_t* size, int* error);

// Reads exactly n bytes. False on an error (*error set) or when the file
// ends first (*error is 0).
bool readExactly(File& file, void* buffer, size_t n, int* error);

// Writes all n bytes. False on an error, *error set.
bool writeAll(File& file, const void* data, size_t n, int* error);

enum class CreateStatus {
    Created,      // *file is open for writing (createEmptyNew: made and closed), *tempPath names it
    Missing,      // the directory of finalPath does not exist
    Exists,       // createNew, createEmptyNew: something has that name already
    Unsupported,  // createUnnamedBeside: the system or the file system has no unnamed files
    Failed,       // *error holds the reason
};

// Creates a new file beside finalPath, in the same directory, named
// ".tmp." and 32 hexadecimal digits of fresh random bytes, created
// exclusively: it is never a file that any other thread, process or host
// made, and a name that exists already is skipped for another.
CreateStatus createTemporaryBeside(const char* finalPath, File* file, std::string* tempPath,
                                   int* error);

// Creates path itself, exclusively: Exists when anything (a file, a
// directory, a link) has that name already.
CreateStatus createNew(const char* path, File* file, int* error);

// The same for an empty file, left closed: on Linux one system call
// (mknod), elsewhere a create and a close. A close that fails leaves the file
// in place (empty, it is whole) and is Failed with its error.
CreateStatus createEmptyNew(const char* path, int* error);

enum class RenameStatus {
    Replaced,      // finalPath now names the new file
    KeptExisting,  // Windows: finalPath was open elsewhere and stays as it was
    Failed,        // *error holds the reason
};

// Moves the temporary file to finalPath, replacing what is there. Unless
// Replaced, the temporary file is removed. On Windows a rename refused with
// access denied or a sharing violation (a scanner or indexer holding one of
// the files for a moment) is tried again for up to about 100 ms.
RenameStatus renameIntoPlace(const std::string& tempPath, const char* finalPath, int* error);

// Removes a file; errors are ignored (it is only ever a temporary file).
void removeFile(const std::string& path);

// Creates every missing directory above the last component of path; true
// when they all exist afterwards, otherwise false with *error set.
bool createParentDirectories(const char* path, int* error);

// Whether anything (a file, a directory, a link, even a dead one) has the
// name path.
bool nameExists(const char* path);

enum class LinkStatus {
    Linked,       // finalPath now names the file tempPath names
    Exists,       // something has the name finalPath already
    Unsupported,  // the file system has no hard links
    Failed,       // *error holds the reason
};

// Gives the file tempPath a second name, finalPath, only where that name is
// free. tempPath stays.
LinkStatus linkWhereFree(const std::string& tempPath, const char* finalPath, int* error);

// Creates a file without a name in finalPath's directory (on Linux,
// O_TMPFILE): no other process can see it, and it goes with its descriptor
// unless nameUnnamed names it first. Unsupported elsewhere, and on file
// systems without such files.
CreateStatus createUnnamedBeside(const char* finalPath, File* file, int* error);

// Names a file of createUnnamedBeside finalPath, only where that name is
// free: one link, no rename. Unsupported when this process cannot name it.
LinkStatus nameUnnamed(const File& file, const char* finalPath, int* error);

// Opens path for reading and writing, creating it (empty) when missing, and
// locks the whole file, for this process alone (exclusive) or beside other
// readers, waiting at most waitMillis for other processes to let it go.
// The lock goes with the file. Missing when the directory is missing; Busy
// when the wait ran out.
OpenStatus openLocked(const char* path, bool exclusive, int waitMillis, File* file, int* error);

// The file's whole content, at most maxSize bytes (false for a longer one).
bool readWholeFile(File& file, size_t maxSize, std::string* content, int* error);

// Replaces the file's content with text, in place.
bool rewriteFile(File& file, const std::string& text, int* error);

// The path as the platform writes it in messages (on Windows every '/'
// becomes '\', and the text is in the ANSI code page, as the VM's is).
std::string nativeForm(const char* path);

// The cache root given as a property value, in the form the paths of this
// layer take. On Windows the VM passes properties in the ANSI code page: the
// value is decoded from it, a leading "~" (alone or before a separator)
// becomes the profile folder (USERPROFILE, read wide), it is made absolute
// (against the current directory, as the system would), and given back as
// UTF-8 without a closing separator. An
// empty result when it cannot be decoded. Elsewhere it stays as given.
std::string rootFromProperty(const char* value);

// The longest path, in bytes of the cache's form, that the platform opens
// in the form this layer hands it to the system (on Windows an absolute path
// goes through the "\\?\" form, whose limit is 32767 characters).
size_t maxPathLength();

}  // namespace files
