// What libzel.so.1 exports: everything else in it has hidden visibility.
#pragma once

#define ZEL_CORE_API __attribute__((visibility("default")))
