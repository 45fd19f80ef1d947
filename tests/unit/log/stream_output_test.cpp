// Standard output's log output over a pipe that nobody reads: the logging thread goes on, the lines
// that got through are whole and in order, and the output recovers once the pipe is read.

#include "log/stream_output.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/log_setup.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

using namespace vlm_print_server::logging;
using namespace std::chrono_literals;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2] = {-1, -1};
#ifdef _WIN32
    EXPECT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
#else
    EXPECT_EQ(::pipe(fds), 0);
#endif
    read_end = fds[0];
    write_end = fds[1];
  }
  void close_write() {
    ::close(write_end);
    write_end = -1;
  }
  ~Pipe() {
    if (write_end >= 0) ::close(write_end);
    ::close(read_end);
  }
  std::string read_to_end() const {
    std::string text;
    char buffer[4096];
    for (int n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }
};

void log_line(Sink& output, const std::string& line) {
  output.write_record(Record{Level::Info, "t", line, line});
}

TEST(StreamOutputTest, APipeNobodyReadsDropsLinesWithoutHoldingUpTheCaller) {
  ignore_broken_pipe_signal();
  Pipe pipe;
  StreamOutput output(pipe.write_end, 16 * 1024);
  // Far more than the pipe and the backlog hold together; a writer that waited would hang here.
  constexpr int kLines = 2000;
  const std::string padding(200, '.');
  for (int i = 0; i < kLines; ++i) log_line(output, fmt::format("{} {}", i, padding));

  std::string text;
  std::thread reader([&] { text = pipe.read_to_end(); });
  ASSERT_TRUE(output.wait_written(60s));
  log_line(output, "after the reader came");  // the output has room again
  ASSERT_TRUE(output.wait_written(60s));
  pipe.close_write();
  reader.join();

  std::vector<int> numbers;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line == "after the reader came") {
      EXPECT_EQ(end + 1, text.size()) << "the last line comes last";
      continue;
    }
    ASSERT_EQ(line, fmt::format("{} {}", std::stoi(line), padding)) << "a whole line";
    numbers.push_back(std::stoi(line));
  }
  EXPECT_EQ(start, text.size()) << "no line was cut";
  EXPECT_TRUE(text.ends_with("after the reader came\n"));
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), 0);
  EXPECT_LT(numbers.size(), static_cast<std::size_t>(kLines)) << "some were dropped";
  for (std::size_t i = 1; i < numbers.size(); ++i)
    ASSERT_LT(numbers[i - 1], numbers[i]) << "in the order they were logged";
}

}  // namespace
