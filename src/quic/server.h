// QuicServer accepts QUIC connections on one UDP socket with one loop thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quic/config.h"
#include "quic/conn.h"

struct sockaddr;

namespace zel::quic {

struct QuicServerConfig {
  std::string ListenAddr = "127.0.0.1:0";
  std::string CertPEM;
  std::string KeyPEM;
  std::vector<std::string> NextProtos;  // a ClientHello must offer one of these
  QUICConfig Quic;
};

class QuicServer {
 public:
  static base::Result<std::unique_ptr<QuicServer>> Listen(QuicServerConfig cfg);
  ~QuicServer();

  // Accept waits for the next connection whose handshake completed.
  base::Result<std::shared_ptr<QuicConn>> Accept(const base::Context& ctx);
  std::string Addr() const { return addr_; }
  // Close stops the loop and closes every connection with code 0 "server closed".
  void Close();

 private:
  QuicServer() = default;
  void Run();
  void HandlePacket(const uint8_t* data, size_t len, const ::sockaddr* from, unsigned fromlen);

  QuicServerConfig cfg_;
  struct Creds;
  std::unique_ptr<Creds> creds_;
  int fd_ = -1;
  std::shared_ptr<Waker> waker_;
  std::string addr_;
  std::vector<uint8_t> local_sa_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, std::shared_ptr<QuicConn>> by_cid_;
  std::vector<std::shared_ptr<QuicConn>> conns_;
  std::deque<std::shared_ptr<QuicConn>> ready_;
  std::vector<std::shared_ptr<QuicConn>> announced_;
  std::thread loop_;
};

}  // namespace zel::quic
