#include "platform/smtp/data_pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/base/testing/co_test.h"
#include "platform/net/conn.h"
#include "platform/smtp/errors.h"

namespace brinmor::platform::smtp {
namespace {

// Reads 3 bytes at a time until an error; the text read and the error's message.
struct SmtpPipeRead {
  std::string Text;
  std::string End;
};

SmtpPipeRead SmtpReadAll(DataPipe& pipe) {
  SmtpPipeRead out;
  uint8_t buf[3];
  for (;;) {
    auto n = pipe.Read(buf);
    if (!n) {
      out.End = n.error().Message();
      return out;
    }
    out.Text.append(reinterpret_cast<const char*>(buf), *n);
  }
}

BRINMOR_CO_TEST(SmtpDataPipe, WritesWaitForTheReaderAndEndAsClosed) {
  struct C {
    const char* name;
    bool last;   // the second write goes with the end
    Error err;   // the writer's close error
    std::string end;
  };
  const auto cases = [] {
    return std::vector<C>{
        {"end of data", false, Error(), "EOF"},
        {"last bytes with the end", true, Error(), "EOF"},
        {"aborted", false, Error(ErrTransferAborted), "smtp: message transmission aborted"},
    };
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPipe pipe;
    SmtpPipeRead got;
    std::thread reader([&] { got = SmtpReadAll(pipe); });
    std::string first = "hello ", second = "world";
    Status w = co_await pipe.Write(Background(), net::AsBytes(first));
    EXPECT_TRUE(w.has_value());
    if (c.last) {
      pipe.WriteLast(net::AsBytes(second));
    } else {
      w = co_await pipe.Write(Background(), net::AsBytes(second));
      EXPECT_TRUE(w.has_value());
      pipe.CloseWrite(c.err);
    }
    reader.join();
    EXPECT_EQ(got.Text, "hello world");
    EXPECT_EQ(got.End, c.end);
  }
}

BRINMOR_CO_TEST(SmtpDataPipe, AReaderThatStopsFailsTheWrite) {
  DataPipe pipe;
  std::thread reader([&] {
    uint8_t buf[2];
    (void)pipe.Read(buf);
    pipe.CloseRead(Error("session said no"));
  });
  std::string data = "abcdef";
  Status w = co_await pipe.Write(Background(), net::AsBytes(data));
  reader.join();
  EXPECT_FALSE(w.has_value());
  if (!w) {
    EXPECT_EQ(w.error().Message(), "session said no");
  }
  // Closed without an error of its own: the writer is told the pipe closed.
  DataPipe quiet;
  quiet.CloseRead(Error());
  w = co_await quiet.Write(Background(), net::AsBytes(data));
  EXPECT_TRUE(!w && w.error().Is(ErrPipeClosed));
}

TEST(SmtpDataPipe, CloseReadWakesAWaitingReader) {
  DataPipe pipe;
  SmtpPipeRead got;
  std::thread reader([&] { got = SmtpReadAll(pipe); });
  // Whether the reader waits already or not, it ends: closing wakes it or it finds the pipe closed.
  pipe.CloseRead(ErrTransferAborted);
  reader.join();
  EXPECT_EQ(got.End, "smtp: write on closed data pipe");
}

}  // namespace
}  // namespace brinmor::platform::smtp
