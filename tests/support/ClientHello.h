#pragma once
// What a TLS client sends first (its ClientHello), made by the machine's TLS
// library into a memory buffer: the bytes a peer replays to start handshakes
// without doing any TLS work of its own.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace testsupport {

inline std::string client_hello()
{
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()),
                                                         &SSL_CTX_free);
    std::unique_ptr<SSL, void (*)(SSL*)> client(SSL_new(context.get()), &SSL_free);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(client.get(), BIO_new(BIO_s_mem()), out);
    SSL_set_connect_state(client.get());
    SSL_do_handshake(client.get());  // sends its hello and waits for the answer
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace testsupport
