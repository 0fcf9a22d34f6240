// bench_disk DIRECTORY N: what the two flushes of a durable post cost on the
// file system of DIRECTORY, each measured alone, N times:
//   file_us  create a small file, write an element's worth (783 bytes),
//            fsync it, close it: the element reaching the disk;
//   rename_us  rename it into a second directory and fsync that directory:
//            its name reaching the disk (also what recording a start costs);
//   create_us  just after that flush, make an empty file in a third
//            directory (what a job's first output, or a file the server
//            made between a start and its job, pays);
//   link_us  just after the same flush, link a name to an existing file
//            there instead (a silent job's output).
// Prints one line of key=value pairs, medians in microseconds. Works in a
// directory of its own inside DIRECTORY and removes what it made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr size_t kElementBytes = 783;

[[noreturn]] void fail(const std::string& what) {
  std::perror(("bench_disk: " + what).c_str());
  std::exit(1);
}

double elapsed_us(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void write_flushed(const std::string& path) {
  const std::string element(kElementBytes, 'x');
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + path);
  if (write(fd, element.data(), element.size()) != static_cast<ssize_t>(element.size())) fail("write " + path);
  if (fsync(fd) != 0) fail("fsync " + path);
  close(fd);
}

void flush_directory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  if (fsync(fd) != 0) fail("fsync " + path);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (count <= 0) {
    std::fprintf(stderr, "usage: bench_disk DIRECTORY N\n");
    return 2;
  }
  std::string base = std::string(argv[1]) + "/bench_disk.XXXXXX";
  if (mkdtemp(base.data()) == nullptr) fail("mkdtemp in " + std::string(argv[1]));
  const std::string tmp = base + "/tmp", target = base + "/waiting", output = base + "/output";
  if (mkdir(tmp.c_str(), 0700) != 0 || mkdir(target.c_str(), 0700) != 0 || mkdir(output.c_str(), 0700) != 0) {
    fail("mkdir in " + base);
  }
  const std::string empty = output + "/empty";
  const int empty_fd = open(empty.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (empty_fd < 0) fail("open " + empty);
  close(empty_fd);

  std::vector<double> file_us, rename_us, create_us, link_us;
  for (long i = 0; i < count; ++i) {
    const std::string source = tmp + "/" + std::to_string(i);
    const std::string renamed = target + "/" + std::to_string(i);
    auto start = std::chrono::steady_clock::now();
    write_flushed(source);
    file_us.push_back(elapsed_us(start));
    start = std::chrono::steady_clock::now();
    if (rename(source.c_str(), renamed.c_str()) != 0) fail("rename into " + target);
    flush_directory(target);
    rename_us.push_back(elapsed_us(start));
    const std::string made = output + "/c" + std::to_string(i);
    start = std::chrono::steady_clock::now();
    const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("open " + made);
    close(fd);
    create_us.push_back(elapsed_us(start));
    flush_directory(target);
    const std::string linked = output + "/l" + std::to_string(i);
    start = std::chrono::steady_clock::now();
    if (link(empty.c_str(), linked.c_str()) != 0) fail("link " + linked);
    link_us.push_back(elapsed_us(start));
  }
  std::filesystem::remove_all(base);
  std::printf("file_us=%.1f rename_us=%.1f create_us=%.1f link_us=%.1f\n", median(file_us), median(rename_us),
              median(create_us), median(link_us));
  return 0;
}
