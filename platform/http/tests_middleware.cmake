# Tests of the router, the request log, the gzip compressor, ServeContent
# and the sniffer. The unit tests build the middleware sources themselves so
# that they do not wait on the server's sources.
set(PLATFORM_HTTP_MIDDLEWARE_SOURCES http.cc router.cc commonlog.cc gzip.cc deflate.cc
    servecontent.cc sniff.cc range.cc)
list(TRANSFORM PLATFORM_HTTP_MIDDLEWARE_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
vantor_test(platform_http_middleware_test
  SOURCES router_test.cc commonlog_test.cc gzip_test.cc deflate_test.cc servecontent_test.cc
          sniff_test.cc range_test.cc ${PLATFORM_HTTP_MIDDLEWARE_SOURCES}
  DEPS platform_base platform_log platform_sync PkgConfig::ISAL ZLIB::ZLIB Threads::Threads
  LABELS unit concurrency TIMEOUT 120)
vantor_test(platform_http_middleware_e2e_test
  SOURCES middleware_e2e_test.cc
  DEPS platform_http platform_http_testing vantor_testcerts OpenSSL::SSL ZLIB::ZLIB
  LABELS unit TIMEOUT 180)
