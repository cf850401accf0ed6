// Relay messages per second: spots submitted through the local server's
// "/submit_spot" relay against spots submitted straight to the stand-in,
// each counted when a listener connected straight to the stand-in's
// "/spots_ws" has received them all.
//
//   spots_relay_bench <local_port> <service_port> <ca_file> [messages]
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;
using PlainWs = websocket::stream<tcp::socket>;

std::unique_ptr<TlsWs> open_direct(asio::io_context& context, ssl::context& tls, unsigned short port,
                                   const char* path) {
  auto ws = std::make_unique<TlsWs>(context, tls);
  beast::get_lowest_layer(*ws).connect({asio::ip::make_address("127.0.0.1"), port});
  SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
  ws->next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
  ws->next_layer().handshake(ssl::stream_base::client);
  ws->handshake("localhost:" + std::to_string(port), path);
  return ws;
}

// Sends `count` spots through `submit` and waits until `listener` has them all.
template <typename Ws>
double run(Ws& submit, TlsWs& listener, int count) {
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) {
      std::string spot =
          R"({"dx_callsign":"K1ABC","de_callsign":"N0CALL","freq":14074000,"mode":"FT8","n":)" +
          std::to_string(i) + "}";
      submit.write(asio::buffer(spot));
    }
  });
  beast::flat_buffer buffer;
  for (int i = 0; i < count; ++i) {
    listener.read(buffer);
    buffer.clear();
  }
  sender.join();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: spots_relay_bench <local_port> <service_port> <ca_file> [messages]\n");
    return 2;
  }
  auto local_port = static_cast<unsigned short>(std::stoi(argv[1]));
  auto service_port = static_cast<unsigned short>(std::stoi(argv[2]));
  int count = argc > 4 ? std::stoi(argv[4]) : 20000;
  asio::io_context context;
  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(argv[3]);
  tls.set_verify_mode(ssl::verify_peer);

  auto listener = open_direct(context, tls, service_port, "/spots_ws");
  // Let the service register the listener before anything is submitted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto direct = open_direct(context, tls, service_port, "/submit_spot");
  direct->text(true);
  double direct_rate = run(*direct, *listener, count);

  PlainWs relayed(context);
  relayed.next_layer().connect({asio::ip::make_address("127.0.0.1"), local_port});
  relayed.handshake("127.0.0.1:" + std::to_string(local_port), "/submit_spot");
  relayed.text(true);
  double relay_rate = run(relayed, *listener, count);

  std::printf("relay: %d spots, direct %.0f msg/s, through the relay %.0f msg/s (%.2f of direct)\n", count,
              direct_rate, relay_rate, relay_rate / direct_rate);
  return 0;
}
