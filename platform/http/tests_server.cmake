# The server's tests and the libcurl client helper every HTTP test uses.
vantor_library(platform_http_testing SOURCES testing/client.cc
  DEPS platform_http PkgConfig::CURL)
vantor_test(platform_http_server_test SOURCES server_test.cc
  DEPS platform_http platform_http_testing vantor_testcerts OpenSSL::SSL TIMEOUT 300)
vantor_test(platform_http_server_concurrency_test SOURCES server_concurrency_test.cc
  DEPS platform_http platform_http_testing vantor_testcerts OpenSSL::SSL
  LABELS unit concurrency TIMEOUT 300)
vantor_test(platform_http_admission_test SOURCES admission_test.cc
  DEPS platform_http OpenSSL::SSL)
vantor_test(platform_http_h1codec_test SOURCES h1codec_test.cc DEPS platform_http)
vantor_test(platform_http_stream_test SOURCES stream_test.cc
  DEPS platform_http platform_http_testing vantor_testcerts OpenSSL::SSL
  LABELS unit concurrency TIMEOUT 300)
vantor_test(platform_http_tls_stream_test SOURCES tls_stream_test.cc
  DEPS platform_http vantor_testcerts OpenSSL::SSL)
