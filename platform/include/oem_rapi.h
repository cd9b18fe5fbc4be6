#pragma once
// The maker's OEM remote-API call, imported from libqvrpc.so.

extern "C" {

// event: 7 reads NV item 114, 11 writes it. The service writes at most the
// caller's reply area and sets *reply_length. The return value is not used.
int qelvor_oem_rapi_streaming_function(int event, int arg2, int arg3, int input_length,
                                       unsigned char* input, int* reply_length,
                                       unsigned char* reply);
}
