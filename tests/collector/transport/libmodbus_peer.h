// libmodbus as an independent Modbus TCP peer for the tests: a client to
// read the simulator with, and a tiny server for ModbusReader to read from.
#pragma once

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sc::testing {

// Owns one libmodbus context, and a null ctx_ stands for "not connected". Copying is deleted
// because two owners would free the same context. Check Connected before reading or writing.
class LibmodbusClient {
 public:
  LibmodbusClient(uint16_t port, int unit) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    if (ctx_ == nullptr) return;
    modbus_set_slave(ctx_, unit);
    // A context that could not connect is freed at once and set to null, which leaves the
    // destructor nothing to do.
    if (modbus_connect(ctx_) != 0) {
      modbus_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~LibmodbusClient() {
    if (ctx_ == nullptr) return;
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  LibmodbusClient(const LibmodbusClient&) = delete;
  LibmodbusClient& operator=(const LibmodbusClient&) = delete;

  bool Connected() const { return ctx_ != nullptr; }
  static std::string LastError() { return modbus_strerror(errno); }

  // Empty on failure (see LastError).
  std::vector<uint16_t> Read(uint8_t function, uint16_t address, uint16_t count) {
    std::vector<uint16_t> out(count);
    // Function 4 reads input registers; any other value reads holding registers.
    int rc = function == 4 ? modbus_read_input_registers(ctx_, address, count, out.data())
                           : modbus_read_registers(ctx_, address, count, out.data());
    if (rc != count) return {};
    return out;
  }
  // libmodbus returns the number of items written, so 1 is success and -1 a failure.
  bool WriteRegister(uint16_t address, uint16_t value) { return modbus_write_register(ctx_, address, value) == 1; }
  bool WriteCoil(uint16_t address, bool on) { return modbus_write_bit(ctx_, address, on ? 1 : 0) == 1; }

 private:
  modbus_t* ctx_;
};

// Serves holding registers 0..199 and input registers 500..599 over Modbus
// TCP on 127.0.0.1 to one client connection at a time, until destroyed.
class LibmodbusServer {
 public:
  LibmodbusServer() {
    // Port 0 lets the system pick a free port, which getsockname reports below once the socket
    // listens.
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    // The arguments are pairs of start and count for coils, discrete inputs, holding registers and
    // input registers.
    map_ = modbus_mapping_new_start_address(0, 0, 0, 0, 0, 200, 500, 100);
    // Holding values rise from 0x1000 and input values fall from 0xF000. The ranges never meet, so
    // reading the wrong table cannot pass.
    for (int i = 0; i < 200; ++i) map_->tab_registers[i] = static_cast<uint16_t>(0x1000 + i * 7);
    for (int i = 0; i < 100; ++i) map_->tab_input_registers[i] = static_cast<uint16_t>(0xF000 - i * 3);
    listen_ = modbus_tcp_listen(ctx_, 1);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LibmodbusServer() {
    {
      // With the flag and client_ under one lock, either Serve sees stopping_ before it takes a
      // client, or the client is seen here and shut down.
      std::lock_guard lock(mu_);
      stopping_ = true;
      ::shutdown(listen_, SHUT_RDWR);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    // Serve uses the map and the context, so the thread must end before they are freed.
    thread_.join();
    ::close(listen_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }
  LibmodbusServer(const LibmodbusServer&) = delete;
  LibmodbusServer& operator=(const LibmodbusServer&) = delete;

  uint16_t Port() const { return port_; }
  uint16_t Holding(int i) const { return map_->tab_registers[i]; }
  // Takes the Modbus address, 500..599, while the array starts at 0: address 503 is element 3.
  uint16_t Input(int i) const { return map_->tab_input_registers[i - 500]; }

 private:
  void Serve() {
    for (;;) {
      int fd = modbus_tcp_accept(ctx_, &listen_);
      {
        std::lock_guard lock(mu_);
        if (fd < 0 || stopping_) return;
        client_ = fd;
      }
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      for (;;) {
        int rc = modbus_receive(ctx_, query);
        // A result of 0 leaves nothing to answer and the loop receives again; -1 ends this
        // connection.
        if (rc > 0) modbus_reply(ctx_, query, rc, map_);
        else if (rc == -1) break;
      }
      std::lock_guard lock(mu_);
      ::close(client_);
      // Reset under the same lock as the close, so the destructor never shuts down a descriptor
      // number that is no longer this client's.
      client_ = -1;
      if (stopping_) return;
    }
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_ = -1;
  uint16_t port_ = 0;
  // Guards stopping_ and client_, which the serving thread and the destructor share.
  std::mutex mu_;
  bool stopping_ = false;
  int client_ = -1;
  std::thread thread_;
};

}  // namespace sc::testing
