// One run of the relay benchmark: spots submitted on "/submit_spot" and
// received by a listener on "/spots_ws" of the stand-in spot service, both
// connections straight to the service (direct), or one of them through the
// local server's relay: the submitting one (to-service) or the listening
// one (from-service). The same client sends the same messages in every
// case. Prints the messages per second, counted from the first measured
// spot sent to the last one received.
//
//   relay_bench_client MODE <local_port> <service_port> <ca_file> [messages [bytes]]
//
// MODE is direct, to-service or from-service. Each spot is padded to
// `bytes` (default: not padded, about 100 bytes).
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// A blocking WebSocket client over TLS (to the service) or plain TCP (to
// the local server).
class Client {
 public:
  virtual ~Client() = default;
  virtual void write(const std::string& text) = 0;
  virtual std::string read() = 0;
};

template <typename Ws>
class ClientOver : public Client {
 public:
  explicit ClientOver(std::unique_ptr<Ws> ws) : ws_(std::move(ws)) { ws_->text(true); }
  void write(const std::string& text) override { ws_->write(asio::buffer(text)); }
  std::string read() override {
    buffer_.clear();
    ws_->read(buffer_);
    return beast::buffers_to_string(buffer_.data());
  }

 private:
  std::unique_ptr<Ws> ws_;
  beast::flat_buffer buffer_;
};

using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;
using PlainWs = websocket::stream<tcp::socket>;

void no_delay(tcp::socket& socket) { socket.set_option(tcp::no_delay(true)); }

std::unique_ptr<Client> open_direct(asio::io_context& context, ssl::context& tls, unsigned short port,
                                    const char* path) {
  auto ws = std::make_unique<TlsWs>(context, tls);
  beast::get_lowest_layer(*ws).connect({asio::ip::make_address("127.0.0.1"), port});
  no_delay(beast::get_lowest_layer(*ws));
  SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
  ws->next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
  ws->next_layer().handshake(ssl::stream_base::client);
  ws->handshake("localhost:" + std::to_string(port), path);
  return std::make_unique<ClientOver<TlsWs>>(std::move(ws));
}

std::unique_ptr<Client> open_relayed(asio::io_context& context, unsigned short port, const char* path) {
  auto ws = std::make_unique<PlainWs>(context);
  ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  no_delay(ws->next_layer());
  ws->handshake("127.0.0.1:" + std::to_string(port), path);
  return std::make_unique<ClientOver<PlainWs>>(std::move(ws));
}

const std::string warm_up = "warm-up";

std::size_t spot_bytes = 0;

std::string spot(int n) {
  std::string text = R"({"dx_callsign":"K1ABC","de_callsign":"N0CALL","freq":14074000,"mode":"FT8","n":)" +
                     std::to_string(n);
  const std::string pad = R"(,"pad":")";
  if (spot_bytes > text.size() + pad.size() + 2) {
    text += pad + std::string(spot_bytes - text.size() - pad.size() - 2, 'x') + '"';
  }
  return text + "}";
}

// A listener reaches the service a moment after its handshake (through the
// relay, after the relay's own connect), and spots submitted before then
// never reach it: warm-up messages go out until one has come back, then
// `count` spots, timed until the listener has them all.
double run(Client& submit, Client& listener, int count) {
  std::atomic<bool> listening{false};
  std::chrono::steady_clock::time_point start;
  std::thread sender([&] {
    while (!listening) {
      submit.write(warm_up);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) submit.write(spot(i));
  });
  while (listener.read() == warm_up) listening = true;
  // The first measured spot has come: skip nothing else, count the rest.
  listening = true;
  for (int i = 1; i < count; ++i) {
    std::string got = listener.read();
    if (got == warm_up) --i;
  }
  auto end = std::chrono::steady_clock::now();
  sender.join();
  std::chrono::duration<double> took = end - start;
  return count / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(
        stderr,
        "usage: relay_bench_client direct|to-service|from-service <local_port> <service_port> <ca_file> "
        "[messages [bytes]]\n");
    return 2;
  }
  std::string mode = argv[1];
  auto local_port = static_cast<unsigned short>(std::stoi(argv[2]));
  auto service_port = static_cast<unsigned short>(std::stoi(argv[3]));
  int count = argc > 5 ? std::stoi(argv[5]) : 20000;
  if (argc > 6) spot_bytes = static_cast<std::size_t>(std::stoul(argv[6]));
  asio::io_context context;
  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(argv[4]);
  tls.set_verify_mode(ssl::verify_peer);
  try {
    if (mode != "direct" && mode != "to-service" && mode != "from-service") {
      std::fprintf(stderr, "relay_bench_client: unknown mode %s\n", mode.c_str());
      return 2;
    }
    std::unique_ptr<Client> listener = mode == "from-service"
                                           ? open_relayed(context, local_port, "/spots_ws")
                                           : open_direct(context, tls, service_port, "/spots_ws");
    std::unique_ptr<Client> submit = mode == "to-service"
                                         ? open_relayed(context, local_port, "/submit_spot")
                                         : open_direct(context, tls, service_port, "/submit_spot");
    std::printf("%.0f\n", run(*submit, *listener, count));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "relay_bench_client: %s\n", error.what());
    return 1;
  }
  return 0;
}
