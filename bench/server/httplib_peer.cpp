// The cpp-httplib peer of the local server benchmark: answers GET /ping with the bytes
// of a file on 127.0.0.1, keep-alive, TCP_NODELAY on, with as many workers as the
// local server has (64), so both serve the same number of keep-alive connections.
//
//   korvex_bench_httplib_peer BODY_FILE CONTENT_TYPE
// prints "listening PORT" once it accepts connections.
#include <httplib.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace
{
// As many workers as HTTPServer::DefaultMaxWorkers.
constexpr size_t WorkerCount = 64;
// Long enough that no benchmark connection is dropped while idle.
constexpr time_t KeepAliveSeconds = 60;
constexpr size_t KeepAliveRequests = 100000000;
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: korvex_bench_httplib_peer BODY_FILE CONTENT_TYPE\n";
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    const std::string body = content.str();
    const std::string contentType = argv[2];

    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(KeepAliveSeconds);
    server.set_keep_alive_max_count(KeepAliveRequests);
    server.new_task_queue = [] { return new httplib::ThreadPool(WorkerCount); };
    server.Get("/ping", [&](const httplib::Request&, httplib::Response& response)
               { response.set_content(body, contentType.c_str()); });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
    {
        std::cerr << "cannot bind\n";
        return 1;
    }
    std::cout << "listening " << port << std::endl;
    return server.listen_after_bind() ? 0 : 1;
}
