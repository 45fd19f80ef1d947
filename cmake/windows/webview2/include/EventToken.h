// The WebView2 SDK's header includes <EventToken.h>; mingw-w64 spells it in lower case.
#include <eventtoken.h>
