//go:build ignore

// Prints the table that writer_test.cpp checks json::Encoder::String against:
// one line per string, its bytes in hex and encoding/json's text for it.
// Regenerate with: go run gen_strings.go > go_strings.txt
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
)

func main() {
	inputs := []string{
		"", "plain", "<script>&amp;</script>", "a\u2028b\u2029c", "quote\" back\\slash /",
		"\n\r\t\b\f\v\a", "\x00\x01\x1f\x7f", "é€😀", "\u0085\u00a0\u00ad\ufeff",
		"a\xe2\x82b", "\xed\xa0\x80", "\xff\xfe", "\xc0\x80", "\xf4\x90\x80\x80", "\xf0\x9f\x98",
		"end\xe2", "\xe2\x80\xa8\xe2\x80", "mixed <\x01\xff\u2029>",
	}
	for i := 0; i < 0x80; i++ {
		inputs = append(inputs, string([]byte{'x', byte(i), 'y'}))
	}
	for i := 0x80; i < 0x100; i++ {
		inputs = append(inputs, string([]byte{byte(i)}))
	}
	for _, s := range inputs {
		out, err := json.Marshal(s)
		if err != nil {
			panic(err)
		}
		fmt.Printf("%s %s\n", hex.EncodeToString([]byte(s)), out)
	}
}
