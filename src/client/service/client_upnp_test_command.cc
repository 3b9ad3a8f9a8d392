#include "client/service/client_upnp_test_command.h"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <sstream>

#include "client/config/client_config_store.h"
#include "common/errors.h"

namespace morvane::client {

namespace {

std::pair<std::string, std::string> SplitServer(const std::string& server) {
  if (!server.empty() && server.front() == '[') {
    const std::size_t close = server.find(']');
    if (close == std::string::npos) throw InvalidDataError("IPv6 服务器地址格式无效。");
    std::string port = close + 1 < server.size() && server[close + 1] == ':' ? server.substr(close + 2) : "";
    return {server.substr(1, close - 1), port};
  }
  const std::size_t colon = server.rfind(':');
  if (colon != std::string::npos && server.find(':') == colon) {
    return {server.substr(0, colon), server.substr(colon + 1)};
  }
  return {server, ""};
}

asio::awaitable<asio::ip::udp::endpoint> ResolvePlain(std::string server, runtime::CancellationToken token) {
  auto [host, port] = SplitServer(server);
  if (port.empty()) port = std::to_string(UpnpTestSteps::kDefaultCoordinatorPort);
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(host, port, runtime::WithCancellation(token));
  co_return results.begin()->endpoint();
}

asio::ip::address LocalAddressFor(const asio::ip::udp::endpoint& coordinator) {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  socket.open(coordinator.protocol());
  socket.connect(coordinator);
  return socket.local_endpoint().address();
}

int FreeDualPort(const asio::ip::address& local) {
  asio::io_context io;
  for (int attempt = 0; attempt < 64; ++attempt) {
    asio::ip::udp::socket udp(io);
    udp.open(local.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
    udp.bind({local, 0});
    const std::uint16_t port = udp.local_endpoint().port();
    asio::ip::tcp::acceptor tcp(io);
    asio::error_code error;
    tcp.open(local.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), error);
    if (!error) tcp.bind({local, port}, error);
    if (!error) return port;
  }
  throw IoError("无法找到可同时用于 UDP 和 TCP 的本地端口。");
}

}  // namespace

UpnpTestSteps UpnpTestSteps::Default() {
  UpnpTestSteps steps;
  steps.resolve = ResolvePlain;
  steps.local_address = LocalAddressFor;
  steps.find_port = FreeDualPort;
  steps.create_lease = [](asio::ip::address local, int port, std::int32_t lease_seconds,
                          runtime::CancellationToken token) {
    return ClientUpnpMapper::TryCreateAsync(local, port, lease_seconds, std::move(token));
  };
  return steps;
}

asio::awaitable<void> ClientUpnpTestCommand::TestUpnpAsync(std::filesystem::path config_path, std::ostream& out,
                                                           UpnpTestSteps steps, runtime::CancellationToken token) {
  const ClientConfig config = ClientConfigStore::Load(config_path);
  const asio::ip::udp::endpoint coordinator = co_await steps.resolve(config.Server.value_or(""), token);
  const asio::ip::address local = steps.local_address(coordinator);
  const int port = config.LocalPort != 0 ? config.LocalPort : steps.find_port(local);
  out << "正在从 " << local.to_string() << ":" << port << " 搜索 UPnP IGD 路由器……" << std::endl;
  std::shared_ptr<ClientUpnpMapper::ClientUpnpLease> lease =
      co_await steps.create_lease(local, port, config.UpnpLeaseSeconds, token);
  if (!lease) throw InvalidOperationError(kNoLease);
  std::exception_ptr failure;
  try {
    auto text = [](const auto& end_point) {
      if (!end_point) return std::string("不支持");
      std::ostringstream stream;
      stream << *end_point;
      return stream.str();
    };
    out << "UPnP UDP：" << text(lease->UdpEndPoint()) << std::endl;
    out << "UPnP TCP：" << text(lease->TcpEndPoint()) << std::endl;
    out << "测试完成，测试映射正在删除。" << std::endl;
  } catch (...) {
    failure = std::current_exception();
  }
  // The test mappings go away whatever happened after they were made.
  co_await lease->DisposeAsync();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace morvane::client
