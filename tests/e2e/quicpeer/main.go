// quicpeer: an independent QUIC client (quic-go) for the listener's
// end-to-end tests. It pins the offer's certificate, writes a preamble (and
// optional bytes in the same write), and reports what happens as JSON lines
// on standard output: handshake, answer, frames, and how the connection ended.
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

type offer struct {
	Certificate string `json:"certificate"`
	Port        int    `json:"port"`
	Resume      string `json:"resume"`
	Token       string `json:"token"`
	Version     int    `json:"version"`
}

var (
	addr      = flag.String("addr", "127.0.0.1", "host address to dial")
	offerText = flag.String("offer", "", "the offer JSON")
	mode      = flag.String("mode", "new", "new, resume or none (handshake only)")
	secret    = flag.String("secret", "", "base64 secret instead of the offer's token or resume")
	magicHex  = flag.String("magic", "", "hex magic instead of the mode's")
	preLen    = flag.Int("preamble", 40, "preamble bytes to send")
	sendHex   = flag.String("send", "", "hex bytes sent in the same write as the preamble")
	alpn      = flag.String("alpn", "vorn-daemon/1", "ALPN protocol, or 'none'")
	tls12     = flag.Bool("tls12", false, "offer TLS 1.2 only")
	frames    = flag.Int("frames", 0, "session-protocol frames to read after the answer")
	hold      = flag.Bool("hold", false, "after the frames, wait until the connection ends")
	count     = flag.Int("count", 0, "flood: bridge this many connections, one offer per stdin line")
	timeout   = flag.Duration("timeout", 20*time.Second, "overall limit")
)

var outMu sync.Mutex

func emit(fields map[string]interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	b, _ := json.Marshal(fields)
	fmt.Println(string(b))
}

func describe(err error) map[string]interface{} {
	var app *quic.ApplicationError
	var tr *quic.TransportError
	var idle *quic.IdleTimeoutError
	var hs *quic.HandshakeTimeoutError
	switch {
	case errors.As(err, &app):
		return map[string]interface{}{"event": "closed", "kind": "application", "code": uint64(app.ErrorCode),
			"reason": app.ErrorMessage, "remote": app.Remote}
	case errors.As(err, &tr):
		return map[string]interface{}{"event": "closed", "kind": "transport", "code": uint64(tr.ErrorCode),
			"reason": tr.ErrorMessage, "remote": tr.Remote}
	case errors.As(err, &idle):
		return map[string]interface{}{"event": "closed", "kind": "idle"}
	case errors.As(err, &hs):
		return map[string]interface{}{"event": "closed", "kind": "handshake_timeout"}
	case err == io.EOF:
		return map[string]interface{}{"event": "eof"}
	}
	return map[string]interface{}{"event": "error", "text": err.Error()}
}

func parseOffer(text string) offer {
	var o offer
	if err := json.Unmarshal([]byte(text), &o); err != nil {
		emit(map[string]interface{}{"event": "error", "text": "offer: " + err.Error()})
		os.Exit(2)
	}
	return o
}

func tlsConfig(o offer) *tls.Config {
	der, err := base64.StdEncoding.DecodeString(o.Certificate)
	if err != nil {
		emit(map[string]interface{}{"event": "error", "text": "certificate: " + err.Error()})
		os.Exit(2)
	}
	cert, err := x509.ParseCertificate(der)
	if err != nil {
		emit(map[string]interface{}{"event": "error", "text": "certificate: " + err.Error()})
		os.Exit(2)
	}
	pool := x509.NewCertPool()
	pool.AddCert(cert)
	conf := &tls.Config{RootCAs: pool, ServerName: cert.DNSNames[0], MinVersion: tls.VersionTLS13}
	if *alpn != "none" {
		conf.NextProtos = []string{*alpn}
	}
	if *tls12 {
		conf.MinVersion, conf.MaxVersion = tls.VersionTLS12, tls.VersionTLS12
	}
	return conf
}

func dial(ctx context.Context, o offer) (quic.Connection, error) {
	return quic.DialAddrContext(ctx, net.JoinHostPort(*addr, strconv.Itoa(o.Port)), tlsConfig(o),
		&quic.Config{HandshakeIdleTimeout: 8 * time.Second, MaxIdleTimeout: 30 * time.Second})
}

func preamble(o offer, m string) []byte {
	magic := []byte("VORNQ1\x00\x00")
	text := o.Token
	if m == "resume" {
		magic, text = []byte("VORNQR\x00\x00"), o.Resume
	}
	if *magicHex != "" {
		magic, _ = hex.DecodeString(*magicHex)
	}
	if *secret != "" {
		text = *secret
	}
	s, _ := base64.StdEncoding.DecodeString(text)
	out := append(append([]byte{}, magic...), s...)
	if *preLen < len(out) {
		out = out[:*preLen]
	}
	return out
}

func readFrame(r io.Reader) (byte, []byte, error) {
	var head [4]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return 0, nil, err
	}
	payload := make([]byte, binary.BigEndian.Uint32(head[:]))
	if _, err := io.ReadFull(r, payload); err != nil {
		return 0, nil, err
	}
	if len(payload) == 0 {
		return 0, nil, errors.New("empty frame")
	}
	return payload[0], payload[1:], nil
}

// session: one connection through preamble, answer and frames.
func session(ctx context.Context, o offer, m string, report bool) (quic.Connection, quic.Stream, error) {
	conn, err := dial(ctx, o)
	if err != nil {
		return nil, nil, err
	}
	if report {
		emit(map[string]interface{}{"event": "handshake"})
	}
	if m == "none" {
		return conn, nil, nil
	}
	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return conn, nil, err
	}
	extra, _ := hex.DecodeString(*sendHex)
	if _, err := stream.Write(append(preamble(o, m), extra...)); err != nil {
		return conn, stream, err
	}
	if *preLen < 40 {
		return conn, stream, nil
	}
	answerLen := 1
	if m == "resume" {
		answerLen = 33
	}
	answer := make([]byte, answerLen)
	if _, err := io.ReadFull(stream, answer); err != nil {
		return conn, stream, err
	}
	if report {
		emit(map[string]interface{}{"event": "answer", "hex": hex.EncodeToString(answer),
			"resume": base64.StdEncoding.EncodeToString(answer[1:])})
	}
	return conn, stream, nil
}

func single(ctx context.Context) {
	o := parseOffer(*offerText)
	conn, stream, err := session(ctx, o, *mode, true)
	if err == nil && stream != nil {
		for i := 0; i < *frames; i++ {
			t, body, ferr := readFrame(stream)
			if ferr != nil {
				err = ferr
				break
			}
			emit(map[string]interface{}{"event": "frame", "type": t, "body": string(body)})
		}
	}
	if err == nil && (*hold || *preLen < 40 || *mode == "none" || *frames == 0) && conn != nil {
		select {
		case <-conn.Context().Done():
			// The close reason is in the stream's next read, or the context.
			if stream != nil {
				_, err = stream.Read(make([]byte, 1))
			}
			if err == nil || err == io.EOF {
				_, err = conn.AcceptStream(context.Background())
			}
		case <-ctx.Done():
			err = errors.New("still open at the time limit")
		}
	}
	if err != nil {
		emit(describe(err))
	}
	if conn != nil {
		conn.CloseWithError(0, "")
	}
}

// flood: bridges one connection per offer, then one more attempt, then
// waits for every bridged connection to end.
func flood(ctx context.Context) {
	scanner := bufio.NewScanner(os.Stdin)
	var offers []offer
	for scanner.Scan() {
		offers = append(offers, parseOffer(scanner.Text()))
	}
	*frames = 0
	conns := make([]quic.Connection, len(offers))
	var wg sync.WaitGroup
	failed := 0
	var mu sync.Mutex
	for i := range offers {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			conn, _, err := session(ctx, offers[i], "new", false)
			mu.Lock()
			defer mu.Unlock()
			if err != nil {
				failed++
				emit(describe(err))
				return
			}
			conns[i] = conn
		}(i)
	}
	wg.Wait()
	emit(map[string]interface{}{"event": "ready", "bridged": len(offers) - failed})
	_, err := dial(ctx, offers[0])
	if err == nil {
		emit(map[string]interface{}{"event": "extra", "result": "accepted"})
	} else {
		d := describe(err)
		d["event"] = "extra"
		emit(d)
	}
	codes := map[string]int{}
	for _, c := range conns {
		if c == nil {
			continue
		}
		select {
		case <-c.Context().Done():
			_, err := c.AcceptStream(context.Background())
			d := describe(err)
			codes[fmt.Sprintf("%v %v %v", d["kind"], d["code"], d["reason"])]++
		case <-ctx.Done():
			codes["open"]++
		}
	}
	emit(map[string]interface{}{"event": "ended", "closes": codes})
}

func main() {
	flag.Parse()
	ctx, cancel := context.WithTimeout(context.Background(), *timeout)
	defer cancel()
	if *count > 0 {
		flood(ctx)
	} else {
		single(ctx)
	}
}
