// _kiv_curl.so: no code, only a dependency on libcurl. A wheel's repair copies every library that
// a shared object in it names into the wheel and points the names at the copies; the extension
// loads this module by its path on the first request (net/curl_api.cpp), and so libcurl from the
// wheel, while importing the extension still loads no part of libcurl's thirty-odd libraries.
