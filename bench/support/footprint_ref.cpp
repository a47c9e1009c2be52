// Reference for the idle footprint: a program that links libcurl and
// OpenSSL, initialises both with a TLS context and then sits idle.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>

int main() {
    curl_global_init(CURL_GLOBAL_ALL);
    OPENSSL_init_ssl(0, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(ctx);
    CURL* c = curl_easy_init();
    std::puts("ready");
    std::fflush(stdout);
    pause();
    curl_easy_cleanup(c);
    SSL_CTX_free(ctx);
    return 0;
}
